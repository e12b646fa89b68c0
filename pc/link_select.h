// Which link stands behind the printer port, from the MTR_LINK setting (and MTR_TRACE).
#pragma once

#include <cstdint>
#include <memory>

#include "pc/port.h"

namespace pc {

// Builds the link MTR_LINK names for the port at `base`, numbered `portnum` on the command line.
// An unusable setting ends the program with one line on standard error and status 2.
std::unique_ptr<Link> make_link_from_settings(uint16_t base, uint16_t portnum);

}  // namespace pc
