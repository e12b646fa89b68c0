#include "pc/port/recording_link.h"

namespace pc {

void RecordingLink::out(uint16_t address, uint8_t value) {
    accesses_.push_back({PortAccess::Kind::write, address, value});
    if (inner_) inner_->out(address, value);
}

uint8_t RecordingLink::in(uint16_t address) {
    const uint8_t value = inner_ ? inner_->in(address) : status_;
    accesses_.push_back({PortAccess::Kind::read, address, value});
    return value;
}

void RecordingLink::delay(unsigned ms) {
    if (inner_) {
        inner_->delay(ms);
    } else {
        delayed_ns_ += static_cast<uint64_t>(ms) * 1'000'000u;
    }
}

uint64_t RecordingLink::now_ns() const { return inner_ ? inner_->now_ns() : delayed_ns_; }

}  // namespace pc
