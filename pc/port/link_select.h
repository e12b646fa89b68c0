// Which link stands behind the printer port, from the MTR_LINK setting (and MTR_TRACE).
#pragma once

#include <cstdint>
#include <memory>

#include "pc/port/port.h"
#include "pc/port/system_calls.h"

namespace pc {

// Builds the link MTR_LINK names for the port at `base`, numbered `portnum` on the command line,
// with the recorder of MTR_TRACE in front of it when that is set. A real port has taken its rights and
// given up root by the time this returns. An unusable setting ends the program with one line on
// standard error and status 2.
std::unique_ptr<Link> make_link_from_settings(uint16_t base, uint16_t portnum);
// The same, with the real ports reached through `os`.
std::unique_ptr<Link> make_link_from_settings(uint16_t base, uint16_t portnum, SystemCalls& os);

}  // namespace pc
