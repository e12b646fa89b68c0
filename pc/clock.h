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
class BoardClock {
public:
    enum class Mode { paced, virtual_time };

    explicit BoardClock(Mode mode, uint32_t bus_cycle_ns = 1000, double speed = 1.0);

    uint64_t now_ns() const { return now_ns_; }
    uint32_t bus_cycle_ns() const { return bus_cycle_ns_; }

    // One bus cycle. In paced mode the wall clock is consulted only every few hundred accesses:
    // when the clock reaches sync_ns_, which in virtual time it never does. One compare for both
    // modes, since every port access comes here.
    void access() {
        now_ns_ += bus_cycle_ns_;
        if (now_ns_ >= sync_ns_) sync();
    }
    // Paced, a clock behind the wall clock (the program is waiting for a key) moves up to it now,
    // not only at the next access; virtual time stays.
    void follow_wall_clock();
    // A delay: paced, it lasts at least `ms` of wall time (at speed 1), however long the program
    // waited before.
    void advance_ms(unsigned ms);

private:
    void sync();
    // The next look at the wall clock falls due this many accesses from now.
    void sync_after_accesses(uint32_t accesses);
    uint64_t wall_ns() const;
    void sleep_board_ns(uint64_t board_ns) const;

    Mode mode_;
    uint32_t bus_cycle_ns_;
    double speed_;
    uint64_t now_ns_ = 0;
    uint64_t sync_ns_ = UINT64_MAX;  // paced: the board time of the next look at the wall clock
    std::chrono::steady_clock::time_point wall_origin_;
};

}  // namespace pc
