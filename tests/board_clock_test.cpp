// The simulated board's clock: virtual time moves only by accesses and delays; paced time is held
// to the wall clock, sleeping when the board runs ahead and jumping when the program sat waiting.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <thread>

#include "pc/clock.h"

namespace {

using pc::BoardClock;
using namespace std::chrono_literals;

TEST(BoardClock, VirtualTimeMovesByAccessesAndDelaysOnly) {
    BoardClock clock(BoardClock::Mode::virtual_time, 1000);
    for (int i = 0; i < 1000; i++) clock.access();
    EXPECT_EQ(clock.now_ns(), 1'000'000u);
    std::this_thread::sleep_for(5ms);  // the wall clock is no part of it
    clock.advance_ms(3600 * 1000);
    EXPECT_EQ(clock.now_ns(), 3'600'001'000'000u);
}

TEST(BoardClock, BusCycleIsASetting) {
    BoardClock clock(BoardClock::Mode::virtual_time, 250);
    clock.access();
    clock.access();
    EXPECT_EQ(clock.now_ns(), 500u);
}

// access() is true at the first access at or after the wake time: counted exactly in virtual time,
// after a delay that passed it, and paced, where the clock may also jump to the wall clock.
TEST(BoardClock, WakesAtTheFirstAccessAtOrAfterItsTime) {
    BoardClock clock(BoardClock::Mode::virtual_time, 1000);
    clock.wake_at(2500);
    EXPECT_FALSE(clock.access());
    EXPECT_FALSE(clock.access());
    EXPECT_TRUE(clock.access());
    EXPECT_EQ(clock.now_ns(), 3000u);
    EXPECT_FALSE(clock.access()) << "a wake time wakes once";
    clock.wake_at(3000);  // come already: the next access
    EXPECT_TRUE(clock.access());
    clock.wake_at(UINT64_MAX);
    for (int i = 0; i < 100'000; i++) ASSERT_FALSE(clock.access()) << i;
    EXPECT_EQ(clock.now_ns(), 100'005'000u);
    clock.wake_at(150'000'000);
    clock.advance_ms(60);
    EXPECT_TRUE(clock.access());
    EXPECT_EQ(clock.now_ns(), 160'006'000u);

    BoardClock paced(BoardClock::Mode::paced, 1000, 100.0);
    const uint64_t wake = 50'000'000;  // half a millisecond of wall time at speed 100
    paced.wake_at(wake);
    uint64_t before = paced.now_ns();
    int accesses = 0;
    while (!paced.access()) {
        ASSERT_LT(paced.now_ns(), wake);
        before = paced.now_ns();
        ASSERT_LT(++accesses, 10'000'000);
    }
    EXPECT_GE(paced.now_ns(), wake);
    EXPECT_LT(before, wake);
}

// The two-step count is access() taken apart: count() is false at the same accesses at which
// access() has more to do, the due point stays until reach_due_point(), and that says what access()
// says, at the same board time.
TEST(BoardClock, CountingInTwoStepsAgreesWithAccess) {
    BoardClock one_step(BoardClock::Mode::virtual_time, 1000);
    BoardClock two_steps(BoardClock::Mode::virtual_time, 1000);
    int due_points = 0;
    int woken = 0;
    for (int i = 0; i < 20'000; i++) {
        SCOPED_TRACE(testing::Message() << "access " << i);
        if (i % 5000 == 0) {  // a wake time now and then: three accesses ahead, or one come already
            const uint64_t wake = one_step.now_ns() + (i % 10'000 == 0 ? 2500 : 0);
            one_step.wake_at(wake);
            two_steps.wake_at(wake);
        }
        if (i == 12'345) {
            one_step.advance_ms(7);
            two_steps.advance_ms(7);
        }
        const bool woke = one_step.access();
        bool counted_woke = false;
        if (!two_steps.count()) {
            ASSERT_TRUE(two_steps.at_due_point());
            due_points++;
            counted_woke = two_steps.reach_due_point();
        }
        ASSERT_FALSE(two_steps.at_due_point());
        ASSERT_EQ(counted_woke, woke);
        ASSERT_EQ(two_steps.now_ns(), one_step.now_ns());
        woken += woke ? 1 : 0;
    }
    EXPECT_EQ(woken, 4);
    EXPECT_GE(due_points, woken);
}

TEST(BoardClock, PacedDelayWaitsForTheWallClock) {
    BoardClock clock(BoardClock::Mode::paced);
    const auto start = std::chrono::steady_clock::now();
    clock.advance_ms(60);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The board may run a few milliseconds ahead, no more.
    EXPECT_GE(waited, 55ms);
    EXPECT_GE(clock.now_ns(), 60'000'000u);
}

// A delay after a wait for a key is not swallowed by the time the board is behind: it still lasts
// its own length on the wall clock (as "writing data to meter.cal" stays for its half second).
TEST(BoardClock, PacedDelayAfterAWaitLastsItsWallTime) {
    BoardClock clock(BoardClock::Mode::paced);
    std::this_thread::sleep_for(40ms);
    const auto start = std::chrono::steady_clock::now();
    clock.advance_ms(50);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_GE(clock.now_ns(), 90'000'000u) << "the board caught up with the wait first";
}

// While the program waits, the console lets the board's clock follow the wall clock without any
// port access; virtual time is no part of the wall clock.
TEST(BoardClock, FollowsTheWallClockWhileTheProgramWaits) {
    BoardClock paced(BoardClock::Mode::paced);
    BoardClock virtual_time(BoardClock::Mode::virtual_time);
    std::this_thread::sleep_for(30ms);
    paced.follow_wall_clock();
    virtual_time.follow_wall_clock();
    EXPECT_GE(paced.now_ns(), 30'000'000u);
    EXPECT_EQ(virtual_time.now_ns(), 0u);
}

TEST(BoardClock, PacedClockJumpsOverTimeSpentWaitingForAKey) {
    BoardClock clock(BoardClock::Mode::paced);
    std::this_thread::sleep_for(30ms);
    // Accesses look at the wall clock every few hundred; then the board has caught up.
    for (int i = 0; i < 1000; i++) clock.access();
    EXPECT_GE(clock.now_ns(), 30'000'000u);
}

// A signal that does not end the program (a resize, a child's end) wakes the board's sleep, and the
// sleep goes on: the delay, as the lamp test's, keeps its length.
TEST(BoardClock, ADelayKeepsItsLengthThroughSignalsThatDoNotEndTheProgram) {
    struct sigaction woken {};
    woken.sa_handler = [](int) {};
    struct sigaction before {};
    sigaction(SIGUSR1, &woken, &before);
    std::atomic<bool> done = false;
    const pthread_t sleeper = pthread_self();
    std::thread waker([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
    });
    BoardClock clock(BoardClock::Mode::paced);
    const auto start = std::chrono::steady_clock::now();
    clock.advance_ms(300);
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    waker.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_GE(waited, 295ms);
}

// A speed beyond the range runs at its nearer end, so no product of the wall clock and the speed
// leaves the board's nanoseconds; not a number runs at 1.
TEST(BoardClock, SpeedsBeyondTheRangeRunAtItsEnds) {
    struct Case {
        double speed;
        double runs_at;
    };
    const double infinite = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{1e12, pc::max_sim_speed}, Case{infinite, pc::max_sim_speed}, Case{std::nan(""), 1.0},
                          Case{1e-15, pc::min_sim_speed}}) {
        SCOPED_TRACE(c.speed);
        BoardClock clock(BoardClock::Mode::paced, 1000, c.speed);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(20ms);
        clock.follow_wall_clock();
        const double wall_ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LE(static_cast<double>(clock.now_ns()), wall_ns * c.runs_at * 1.01);
        EXPECT_GE(static_cast<double>(clock.now_ns()), 20e6 * c.runs_at * 0.99);
    }
}

}  // namespace
