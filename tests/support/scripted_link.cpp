#include "support/scripted_link.h"

namespace test {

void ScriptedLink::delay(unsigned ms) {
    const uint64_t before = now_ns();
    if (on_delay_) on_delay_(ms);
    if (inner_) {
        inner_->delay(ms);
    } else {
        delayed_ns_ += static_cast<uint64_t>(ms) * 1'000'000u;
    }
    waits_.push_back({ms, before, now_ns()});
}

uint64_t ScriptedLink::now_ns() const {
    if (inner_) return inner_->now_ns();
    return clock_.start_ns + access_count_ * clock_.per_access_ns + ++looks_ * clock_.per_look_ns + delayed_ns_;
}

void ScriptedLink::present(uint32_t value, int bits) {
    for (int bit = bits - 1; bit >= 0; bit--) script_.push_back(sim::drive(sim::Line::data_in, ((value >> bit) & 1) != 0, sim::Board::status_idle));
}

uint8_t ScriptedLink::scripted_status() {
    if (script_.empty()) return status_;
    const uint8_t status = script_.front();
    script_.pop_front();
    return status;
}

}  // namespace test
