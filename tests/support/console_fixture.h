// A console in memory for tests: the text screen's cells to read, keys to type, and a keyboard that
// fails the test (instead of hanging it) when the program waits for a key nobody queued.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pc/console/console_backend.h"

namespace test {

// Thrown (after the failure is recorded) when the program would wait for ever for a key.
class KeysRanOut : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Keys the test queues; an empty queue read from, or polled endlessly, fails the test.
class TestKeys final : public pc::KeyQueue {
protected:
    [[noreturn]] void starved(const char* what) override;
};

// Installs a fresh memory console for its lifetime (the program's console while it lives) and
// takes it out again after.
class MemoryConsole {
public:
    MemoryConsole();
    ~MemoryConsole();
    MemoryConsole(const MemoryConsole&) = delete;
    MemoryConsole& operator=(const MemoryConsole&) = delete;

    pc::Console& console() { return *console_; }
    pc::TextScreen& screen() { return console_->screen(); }
    TestKeys& keys() { return *keys_; }

    // Each character as typed; '\n' is Enter, '\b' Backspace, '\x1b' Esc.
    void type(std::string_view text) { keys_->push_text(text); }
    void press(uint16_t key_word) { keys_->push(key_word); }

    // Rows and columns from 0.
    pc::Cell cell(int row, int column) const { return console_->screen().at(row, column); }
    // The characters of a row (code page 437 bytes), all 80 or `length` from `column`.
    std::string row_text(int row) const;
    std::string text(int row, int column, int length) const;
    // A row without its trailing blanks.
    std::string trimmed_row(int row) const;

private:
    pc::Console* console_;
    TestKeys* keys_;
};

// A test with a memory console installed.
class ConsoleTest : public ::testing::Test {
protected:
    MemoryConsole console;
};

}  // namespace test
