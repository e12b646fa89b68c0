// The keyboard of the program under test: keys waiting at once, or arriving at chosen keyboard polls
// (a pass of the measurement loop starts at its poll). A wait for a key that nobody will ever type
// (a read with nothing waiting or scheduled, polls without end) ends with pc::KeyboardStarved, the
// one "no key left" error, instead of hanging the test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string_view>

#include "pc/console/keys.h"

namespace test {

class KeySchedule final : public pc::KeySource {
public:
    // Polls after which a loop that never got its "q" is stopped.
    static constexpr int max_polls = 5'000'000;

    // `on_poll` runs at every keyboard poll, with the poll's number, before the keys are looked at.
    explicit KeySchedule(std::function<void(int)> on_poll = {}) : on_poll_(std::move(on_poll)) {}

    void type(uint16_t key_word) { waiting_.push_back(key_word); }
    // Each character as the key that types it; '\n' is Enter.
    void type_text(std::string_view text);
    // Waiting from the `poll`-th keyboard poll on; keys for one poll keep the order they were given in.
    void at_poll(int poll, uint16_t key_word) { scheduled_.emplace(poll, key_word); }

    // Polls count from 0 again; keys already scheduled stay.
    void restart_count() { polls_ = 0; }
    int polls() const { return polls_; }
    bool used_up() const { return waiting_.empty() && scheduled_.empty(); }

    bool key_waiting() override;
    // A read with nothing waiting takes the next scheduled key at once, as if its poll had come.
    uint16_t read_key() override;
    void idle(unsigned polls) override;

private:
    void release(int upto);

    std::function<void(int)> on_poll_;
    std::deque<uint16_t> waiting_;
    std::multimap<int, uint16_t> scheduled_;
    int polls_ = 0;
};

}  // namespace test
