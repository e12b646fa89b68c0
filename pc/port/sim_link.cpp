#include "pc/port/sim_link.h"

namespace pc {

SimLink::SimLink(uint16_t base, BoardClock::Mode mode, const sim::Scenario& scenario, double speed)
    : base_(base), clock_(mode, 1000, speed), board_(scenario) {}

void SimLink::out(uint16_t address, uint8_t value) {
    clock_.access();
    if (address == base_) {
        board_.write_data(value, clock_.now_ns());  // the register's bits are the pin levels
    } else if (address == base_ + 2) {
        control_ = value;
    } else if (address != base_ + 1) {
        stray_++;  // the status register takes no writes; nothing else is this port's
    }
}

uint8_t SimLink::in(uint16_t address) {
    clock_.access();
    if (address == base_ + 1) return board_.read_status(clock_.now_ns());
    // The data and control registers read back what was written, as on a standard port.
    if (address == base_) return board_.data_pins();
    if (address == base_ + 2) return control_;
    stray_++;
    return 0xFF;
}

void SimLink::delay(unsigned ms) { clock_.advance_ms(ms); }

}  // namespace pc
