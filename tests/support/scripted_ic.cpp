#include "support/scripted_ic.h"

namespace test {

void ScriptedIc::latch() {
    value_ = registers_(address_, pass_now_()) & 0xFFFFFF;
    next_bit_ = 23;
}

void ScriptedIc::out(uint16_t address, uint8_t value) {
    now_ns_ += 1000;
    if (address != base_) return;
    const uint8_t before = shadow_;
    shadow_ = static_cast<uint8_t>(~value);
    const bool selected = shadow_ & 0x80;
    if (!selected) command_bits_ = 0;
    const bool clock_rise = !(before & 0x20) && (shadow_ & 0x20);
    if (selected && clock_rise) {
        if (command_bits_ < 9) {
            command_ = (command_ << 1) | ((shadow_ & 0x40) ? 1u : 0u);
            if (++command_bits_ == 9) {
                address_ = command_ & 0x7F;
                latch();
            }
        } else {
            bit_out_ = (value_ >> next_bit_) & 1;
            if (--next_bit_ < 0) {
                address_++;
                latch();
            }
        }
    }
    const uint8_t led_bits[2] = {0x08, 0x04};
    for (size_t i = 0; i < 2; i++) {
        const bool lit = !(shadow_ & led_bits[i]);
        if (lit && !lit_[i]) flashes_[i].push_back({pass_now_(), 0});
        if (!lit && lit_[i]) flashes_[i].back().dark_pass = pass_now_();
        lit_[i] = lit;
    }
}

uint8_t ScriptedIc::in(uint16_t address) {
    now_ns_ += 1000;
    if (address != base_ + 1) return 0xFF;
    return bit_out_ ? 0x5F : 0x7F;
}

}  // namespace test
