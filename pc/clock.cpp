#include "pc/clock.h"

#include <algorithm>
#include <thread>


namespace pc {

namespace {
// How far the board may run ahead of the wall clock before the program sleeps: a frame of the
// terminal view, so the program wakes about as often as the screen is drawn. And how many accesses
// pass between two looks at the wall clock (about a quarter of a millisecond at 1 us).
constexpr uint64_t max_lead_ns = 16'000'000;
constexpr uint32_t accesses_per_sync = 256;
}  // namespace

BoardClock::BoardClock(Mode mode, uint32_t bus_cycle_ns, double speed)
    : mode_(mode), bus_cycle_ns_(bus_cycle_ns), speed_(speed), wall_origin_(std::chrono::steady_clock::now()) {
    sync_after_accesses(accesses_per_sync);
}

void BoardClock::sync_after_accesses(uint32_t accesses) {
    if (mode_ == Mode::paced) sync_ns_ = now_ns_ + static_cast<uint64_t>(accesses) * bus_cycle_ns_;
}

void BoardClock::advance_ms(unsigned ms) {
    if (mode_ != Mode::paced) {
        now_ns_ += static_cast<uint64_t>(ms) * 1'000'000u;
        return;
    }
    // A board behind the wall clock (the program sat waiting for a key) first catches up, so the
    // time already spent waiting cannot swallow the delay: it lasts at least its wall time (its
    // board time divided by the speed).
    now_ns_ = std::max(now_ns_, wall_ns()) + static_cast<uint64_t>(ms) * 1'000'000u;
    const uint64_t wall = wall_ns();
    if (now_ns_ > wall) sleep_board_ns(now_ns_ - wall);
    sync_after_accesses(accesses_per_sync);
}

void BoardClock::follow_wall_clock() {
    if (mode_ != Mode::paced) return;
    // The look at the wall clock stays as many accesses away as it was.
    const uint64_t wall = wall_ns();
    if (wall > now_ns_) {
        sync_ns_ += wall - now_ns_;
        now_ns_ = wall;
    }
}

// The wall clock's time as board time.
uint64_t BoardClock::wall_ns() const {
    return static_cast<uint64_t>(
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall_origin_)
                .count()) *
        speed_);
}

void BoardClock::sleep_board_ns(uint64_t board_ns) const {
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(board_ns) / speed_)));
}

void BoardClock::sync() {
    const uint64_t wall = wall_ns();
    if (now_ns_ > wall + max_lead_ns) {
        sleep_board_ns(now_ns_ - wall);
    } else if (wall > now_ns_) {
        now_ns_ = wall;
    }
    sync_after_accesses(accesses_per_sync);
}

}  // namespace pc
