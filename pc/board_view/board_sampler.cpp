#include "pc/board_view/board_sampler.h"

namespace pc {

namespace {
std::size_t index(sim::Led led) { return led == sim::Led::active ? 0 : 1; }
}  // namespace

BoardSampler::BoardSampler(const sim::Board& board) : board_(board), glass_(board.lcd_memory()) {
    for (const sim::Led led : {sim::Led::active, sim::Led::reactive}) {
        Led& state = leds_[index(led)];
        state.lit = board.led_lit(led);
        state.pulses = state.pulses_at_frame = board.led_pulses(led);
    }
    board_.add_observer(*this);
}

BoardSampler::~BoardSampler() { board_.remove_observer(*this); }

void BoardSampler::on_board_event(const sim::Event& event) {
    switch (event.kind) {
    case sim::Event::Kind::lcd_data:
        // The LCD readout sends the whole image at every refresh; only a byte that differs shows.
        if (glass_[event.address] != event.value) ++changes_;
        glass_[event.address] = static_cast<uint8_t>(event.value);
        break;
    case sim::Event::Kind::led_on:
        leds_[index(event.led)].lit = true;
        leds_[index(event.led)].pulses++;
        ++changes_;
        break;
    case sim::Event::Kind::led_off:
        leds_[index(event.led)].lit = false;
        ++changes_;
        break;
    default: break;
    }
}

BoardState BoardSampler::sample() {
    BoardState state;
    state.lcd = glass_;
    for (const sim::Led led : {sim::Led::active, sim::Led::reactive}) {
        Led& seen = leds_[index(led)];
        (led == sim::Led::active ? state.active_led : state.reactive_led) =
            LedView{seen.lit, seen.pulses != seen.pulses_at_frame, seen.pulses};
        seen.pulses_at_frame = seen.pulses;
    }
    return state;
}

BoardState BoardSampler::sample(const SimLink& link) {
    BoardState state = sample();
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
