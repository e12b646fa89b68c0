#include "support/key_schedule.h"

namespace test {

void KeySchedule::type_text(std::string_view text) {
    for (const char c : text) type(c == '\n' ? pc::key::enter : pc::key_word_for_char(static_cast<uint8_t>(c)));
}

bool KeySchedule::key_waiting() {
    ++polls_;
    if (on_poll_) on_poll_(polls_);
    release(polls_);
    if (polls_ > max_polls) throw pc::KeyboardStarved("the program ran on without a key to end it");
    return !waiting_.empty();
}

uint16_t KeySchedule::read_key() {
    if (waiting_.empty() && !scheduled_.empty()) release(scheduled_.begin()->first);
    if (waiting_.empty()) {
        throw pc::KeyboardStarved("a key is awaited, but none is queued and none is scheduled (queue the keys "
                                  "the program needs)");
    }
    const uint16_t key = waiting_.front();
    waiting_.pop_front();
    return key;
}

void KeySchedule::idle(unsigned polls) {
    if (polls >= pc::KeyQueue::endless_polls && scheduled_.empty()) {
        throw pc::KeyboardStarved("the program polls for a key endlessly, but none is queued and none is scheduled");
    }
}

void KeySchedule::release(int upto) {
    while (!scheduled_.empty() && scheduled_.begin()->first <= upto) {
        waiting_.push_back(scheduled_.begin()->second);
        scheduled_.erase(scheduled_.begin());
    }
}

}  // namespace test
