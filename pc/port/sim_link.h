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
    // Data writes and status reads, nearly all the traffic, each make one call out of line for all
    // that is rare (the clock's due point, a change the board's short way does not take): with a
    // second such call in an access the compiler no longer keeps the serial-link procedures' globals
    // in registers across it, and the link benchmark costs some 5 % more.
    void write_data(uint8_t value) override {
        if (!write_data_quickly(value)) [[unlikely]] finish_write(value);
    }
    uint8_t read_data() override {
        access();
        return board_.data_pins();
    }
    uint8_t read_status() override {
        if (!clock_.count()) [[unlikely]] reach_due_point();
        return board_.status();
    }
    // The same two accesses in two steps, for a link in front that records them: the short way,
    // which counts the bus cycle and is false when the access needs more (the clock's due point, a
    // change the board's short way does not take), and then the rest of it, out of line.
    bool write_data_quickly(uint8_t value) { return clock_.count() && board_.write_pins_quickly(value); }
    bool read_status_quickly(uint8_t& status) {
        if (!clock_.count()) return false;
        status = board_.status();
        return true;
    }
    // A data write at the clock's due point, or one the board's short way did not take.
    [[gnu::noinline]] void finish_write(uint8_t value) {
        if (clock_.at_due_point()) {
            reach_due_point();
            if (board_.write_pins_quickly(value)) return;
        }
        board_.write_pins_decoded(value, clock_.now_ns());
    }
    // A status read at the clock's due point.
    [[gnu::noinline]] uint8_t finish_read() {
        reach_due_point();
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
    [[gnu::noinline]] void reach_due_point() {
        if (clock_.reach_due_point()) board_changes_due();
    }
    [[gnu::noinline]] void board_changes_due() {
        board_.catch_up(clock_.now_ns());
        clock_.wake_at(board_.next_event_ns());
    }

    BoardClock clock_;
    sim::Board board_;
    uint8_t control_ = 0;
};

}  // namespace pc
