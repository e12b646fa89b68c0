// The printer port wired to the simulated board: data-register writes become pin changes on the
// board, status reads come from it, and the board's clock moves with every access and delay.
#pragma once

#include <cstdint>

#include "pc/clock.h"
#include "pc/port/link.h"
#include "sim/board.h"

namespace pc {

class SimLink final : public Link {
public:
    // Paced, the board's time runs `speed` times faster than the wall clock.
    explicit SimLink(BoardClock::Mode mode, const sim::Scenario& scenario = sim::Scenario::built_in(),
                     double speed = 1.0)
        : clock_(mode, 1000, speed), board_(scenario) {
        clock_.wake_at(board_.next_event_ns());
    }

    // The data register's bits are the pin levels. The data and control registers read back what
    // was written, as on a standard port.
    void write_data(uint8_t value) override {
        access();
        if (!board_.write_pins_quickly(value)) [[unlikely]] write_pins_decoded(value);
    }
    uint8_t read_data() override {
        access();
        return board_.data_pins();
    }
    uint8_t read_status() override {
        access();
        return board_.status();
    }
    void write_control(uint8_t value) override {
        access();
        control_ = value;
    }
    uint8_t read_control() override {
        access();
        return control_;
    }
    // The same two accesses by the short way alone, for a link in front that records them: false,
    // with nothing done, when the access needs more (a due point of the clock, a change the chips
    // decode), and then write_data or read_status is to be called.
    bool write_data_quickly(uint8_t value) {
        if (!clock_.access_is_quick() || !board_.write_pins_quickly(value)) return false;
        clock_.count_quick_access();
        return true;
    }
    bool read_status_quickly(uint8_t& status) {
        if (!clock_.access_is_quick()) return false;
        clock_.count_quick_access();
        status = board_.status();
        return true;
    }
    void delay(unsigned ms) override { clock_.advance_ms(ms); }
    uint64_t now_ns() const override { return clock_.now_ns(); }
    void waiting() override { clock_.follow_wall_clock(); }

    sim::Board& board() { return board_; }
    const sim::Board& board() const { return board_; }
    BoardClock& clock() { return clock_; }
    uint8_t control() const { return control_; }

private:
    // One bus cycle; the clock wakes the link when the board's next change falls due.
    void access() {
        if (clock_.access()) [[unlikely]] board_changes_due();
    }
    // Out of line: the short ways above then hold few registers for what they rarely do.
    [[gnu::noinline]] void write_pins_decoded(uint8_t value) { board_.write_pins_decoded(value, clock_.now_ns()); }
    [[gnu::noinline]] void board_changes_due() {
        board_.catch_up(clock_.now_ns());
        clock_.wake_at(board_.next_event_ns());
    }

    BoardClock clock_;
    sim::Board board_;
    uint8_t control_ = 0;
};

}  // namespace pc
