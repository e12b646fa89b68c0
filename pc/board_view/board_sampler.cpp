#include "pc/board_view/board_sampler.h"

namespace pc {

LedView BoardSampler::led(const sim::Board& board, sim::Led which) {
    uint64_t& last = last_pulses_[which == sim::Led::active ? 0 : 1];
    const LedView view{board.led_lit(which), board.led_pulses(which) != last, board.led_pulses(which)};
    last = view.pulses;
    return view;
}

BoardState BoardSampler::sample(const sim::Board& board) {
    BoardState state;
    state.lcd = board.lcd_memory();
    state.active_led = led(board, sim::Led::active);
    state.reactive_led = led(board, sim::Led::reactive);
    return state;
}

BoardState BoardSampler::sample(const SimLink& link) {
    BoardState state = sample(link.board());
    const sim::Scenario& scenario = link.board().scenario();
    BoardLoad load;
    for (std::size_t phase = 0; phase < 3; ++phase) {
        const sim::Phase& p = scenario.phases[phase];
        load.phases[phase] = {p.volts, p.amps, p.angle_deg, p.hz, p.connected};
    }
    load.wrong_sequence = scenario.wrong_sequence;
    state.load = load;
    state.clock_ns = link.now_ns();
    return state;
}

}  // namespace pc
