// The printer port wired to the simulated board: data-register writes become pin changes on the
// board, status reads come from it, and the board's clock moves with every access and delay.
#pragma once

#include <cstdint>

#include "pc/clock.h"
#include "pc/port/port.h"
#include "sim/board.h"

namespace pc {

class SimLink final : public Link {
public:
    // Paced, the board's time runs `speed` times faster than the wall clock.
    SimLink(uint16_t base, BoardClock::Mode mode, const sim::Scenario& scenario = sim::Scenario::built_in(),
            double speed = 1.0);

    void out(uint16_t address, uint8_t value) override;
    uint8_t in(uint16_t address) override;
    void delay(unsigned ms) override;
    uint64_t now_ns() const override { return clock_.now_ns(); }

    sim::Board& board() { return board_; }
    const sim::Board& board() const { return board_; }
    BoardClock& clock() { return clock_; }
    uint8_t control() const { return control_; }
    // Accesses to addresses that are not this port's three registers.
    uint64_t stray_accesses() const { return stray_; }

private:
    uint16_t base_;
    BoardClock clock_;
    sim::Board board_;
    uint8_t control_ = 0;
    uint64_t stray_ = 0;
};

}  // namespace pc
