// The simulated board's own clock, held to the wall clock or running in virtual time.
#pragma once

#include <chrono>
#include <cstdint>

namespace pc {

// The simulated board's clock. Every port access moves it by one bus cycle and a delay by its
// milliseconds. Paced, it is held to the wall clock: when it runs ahead the program sleeps, and when
// the wall clock is ahead (the program sat waiting for a key) it jumps forward, so energy keeps
// flowing while a screen waits. Virtual, it moves only by accesses and delays and nothing sleeps.
// Paced at a speed above 1, board time runs that many times faster than the wall clock.
// The speeds a paced clock runs at (MTR_SIM_SPEED): at the slowest a pass of the loop takes about a
// second, and at the fastest the board's clock in nanoseconds lasts for hours of wall time.
constexpr double min_sim_speed = 0.001;
constexpr double max_sim_speed = 1e6;

class BoardClock {
public:
    enum class Mode { paced, virtual_time };

    // A speed outside min_sim_speed to max_sim_speed is taken as the nearer of the two.
    explicit BoardClock(Mode mode, uint32_t bus_cycle_ns = 1000, double speed = 1.0);

    // The board time: the next due point, less the bus cycles still to go before it.
    uint64_t now_ns() const { return due_ns_ - left_ * bus_cycle_ns_; }
    uint32_t bus_cycle_ns() const { return bus_cycle_ns_; }

    // One bus cycle. Every port access comes here, so the common case is one count down: only at
    // a due point (a look at the wall clock, paced; the time given to wake_at) is there more to
    // do. True when the access reached the time given to wake_at.
    bool access() {
        if (count()) [[likely]] return false;
        return reach_due_point();
    }
    // The same in two steps, for a caller that takes every rare case of an access in one call out
    // of line: count() counts the bus cycle and is false when it ends at a due point, which stays
    // (at_due_point()) until reach_due_point() is called, before the clock is used again; that says
    // what access() would have said.
    bool count() { return --left_ != 0; }
    bool at_due_point() const { return left_ == 0; }
    bool reach_due_point();
    // The first access at or after board time `t_ns` is to return true from access(), once;
    // UINT64_MAX: none. One wake time is kept: a later call replaces it.
    void wake_at(uint64_t t_ns);
    // Paced, a clock behind the wall clock (the program is waiting for a key) moves up to it now,
    // not only at the next access; virtual time stays.
    void follow_wall_clock();
    // A delay: paced, it lasts at least `ms` of wall time (at speed 1), however long the program
    // waited before.
    void advance_ms(unsigned ms);

private:
    uint64_t sync(uint64_t now);
    // Sets the next due point: the look at the wall clock or the wake time, whichever comes first,
    // from the time `now`.
    void arm(uint64_t now);
    uint64_t wall_ns() const;
    // Sleeps for `board_ns` of board time, in short slices: it ends early only when an ending
    // signal waits to be taken (any other signal, and a key, leave it as long as it was).
    void sleep_board_ns(uint64_t board_ns) const;

    Mode mode_;
    uint32_t bus_cycle_ns_;
    double speed_;
    uint64_t left_ = 1;      // accesses until the next due point
    uint64_t due_ns_ = 0;    // the board time at the next due point
    uint64_t sync_ns_ = UINT64_MAX;  // paced: the board time of the next look at the wall clock
    uint64_t wake_ns_ = UINT64_MAX;
    std::chrono::steady_clock::time_point wall_origin_;
};

}  // namespace pc
