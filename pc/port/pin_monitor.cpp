#include "pc/port/pin_monitor.h"

namespace pc {

PinMonitor::PinMonitor(uint16_t base, std::unique_ptr<Link> inner) : base_(base), inner_(std::move(inner)) {}

void PinMonitor::out(uint16_t address, uint8_t value) {
    inner_->out(address, value);
    if (address == base_) decoder_.write_data(value, inner_->now_ns());
}

}  // namespace pc
