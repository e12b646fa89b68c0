// Takes what a board shows, frame after frame, into the state the board picture is drawn from.
#pragma once

#include <array>
#include <cstdint>

#include "pc/board_view/board_view.h"
#include "pc/port/pin_monitor.h"
#include "pc/port/sim_link.h"
#include "sim/board.h"

namespace pc {

// Keeps each LED's pulse count of the previous frame: a count that moved means the LED was lit
// in between, however short the flash, and the frame reports it as flashed.
class BoardSampler {
public:
    // The glass and LEDs only, as for a real board watched through a PinMonitor.
    BoardState sample(const sim::Board& board);
    BoardState sample(const PinMonitor& monitor) { return sample(monitor.decoded()); }
    // The simulated board, with its load and its clock.
    BoardState sample(const SimLink& link);

private:
    LedView led(const sim::Board& board, sim::Led which);

    std::array<uint64_t, 2> last_pulses_{};
};

}  // namespace pc
