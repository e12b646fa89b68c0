#include "support/scripted_ic.h"

namespace test {

ScriptedIc::ScriptedIc(sim::Board& board, Registers registers, PassNow pass_now)
    : board_(board), registers_(std::move(registers)), pass_now_(std::move(pass_now)) {
    board_.use_registers(this);
    board_.add_observer(*this);
}

ScriptedIc::~ScriptedIc() {
    board_.remove_observer(*this);
    board_.use_registers(nullptr);
}

uint32_t ScriptedIc::register_word(unsigned address, uint64_t) { return registers_(address, pass_now_()); }

void ScriptedIc::on_board_event(const sim::Event& event) {
    if (event.kind == sim::Event::Kind::led_on) {
        flashes_[index(event.led)].push_back({pass_now_(), 0});
    } else if (event.kind == sim::Event::Kind::led_off && !flashes_[index(event.led)].empty()) {
        flashes_[index(event.led)].back().dark_pass = pass_now_();
    }
}

}  // namespace test
