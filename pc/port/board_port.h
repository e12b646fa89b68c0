// The serial-link procedures' own way to the printer port (meter/PC_SPI.cpp alone includes this):
// outportb/inportb inline, with the simulated board's data writes and status reads reached without
// a call, since for the one link whose every access costs so little the call would be most of it.
// Every other access takes the port's decoding (pc/port/port.h).
#pragma once

#include <cstdint>

#include "pc/port/sim_link.h"

namespace pc {

namespace detail {
struct Port {
    Link* link;  // never null: with no link installed, a link whose every access fails
    // The simulated board's link while the port reaches it, else nullptr.
    SimLink* sim;
    // The data and status registers' addresses while `sim` is set, else a value no 16-bit address
    // has: one compare then takes an access to the board.
    uint32_t sim_data;
    uint32_t sim_status;
    uint16_t base;   // the data register's address; status at base + 1, control at base + 2
    uint64_t stray;  // accesses to addresses that are none of the three
};
extern Port port;
// The register an address is, then the reached link's operation for it.
void write_register(uint16_t address, uint8_t value);
uint8_t read_register(uint16_t address);
}  // namespace detail

// The names the serial-link procedures call; with pc/port/port.h in the same file a call would be
// ambiguous, so the two ways are never mixed.
inline namespace board_short_way {

inline void outportb(uint16_t address, uint8_t value) {
    if (address == detail::port.sim_data) [[likely]] return detail::port.sim->write_data(value);
    detail::write_register(address, value);
}

inline uint8_t inportb(uint16_t address) {
    if (address == detail::port.sim_status) [[likely]] return detail::port.sim->read_status();
    return detail::read_register(address);
}

}  // namespace board_short_way

}  // namespace pc
