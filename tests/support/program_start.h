// The printer port opened as the program opens it at its start: through the program's owner, which
// prints a refused setting's line and ends the process with status 2.
#pragma once

#include <cstdint>

#include "pc/port/system_calls.h"
#include "pc/program.h"

namespace test {

inline void start_port(uint16_t base, uint16_t portnum, pc::SystemCalls& os = pc::os_port()) {
    pc::Program program;
    program.open_port(base, portnum, os);
}

}  // namespace test
