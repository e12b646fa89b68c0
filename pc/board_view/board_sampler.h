// Takes what a board shows, frame after frame, into the state the board picture is drawn from.
#pragma once

#include <array>
#include <cstdint>

#include "pc/board_view/board_view.h"
#include "pc/port/sim_link.h"
#include "sim/board.h"

namespace pc {

// Follows the events of one board (the simulated one, or the decoder of a real one watched through
// its pins): the glass from the LCD's data bytes, each LED from its edges. An LED lit at some time
// since the previous frame, however short the flash, is reported as flashed.
class BoardSampler final : private sim::Observer {
public:
    // Watches `board`, which must outlive the sampler.
    explicit BoardSampler(const sim::Board& board);
    BoardSampler(const BoardSampler&) = delete;
    BoardSampler& operator=(const BoardSampler&) = delete;
    ~BoardSampler();

    // The glass and LEDs.
    BoardState sample();
    // The same, with the load and clock of the simulated board behind `link` (the watched one).
    BoardState sample(const SimLink& link);
    // Moves with every byte that changes the glass and every LED edge, so a frame is drawn for it.
    uint64_t changes() const { return changes_; }

private:
    void on_board_event(const sim::Event& event) override;

    struct Led {
        bool lit = false;
        uint64_t pulses = 0;
        uint64_t pulses_at_frame = 0;
    };
    const sim::Board& board_;
    std::array<uint8_t, 12> glass_{};
    std::array<Led, 2> leds_{};
    uint64_t changes_ = 0;
};

}  // namespace pc
