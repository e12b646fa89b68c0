// Standard input on the console, as DOS gave it to a formatted read: a line typed and echoed at
// the cursor, Backspace to edit it, Enter to end it; the reads take from that line what they need.
#pragma once

#include <cstddef>
#include <string>

namespace pc {

class Console;

class LineInput {
public:
    // DOS took up to 127 characters before the Enter; further keys ring the bell.
    static constexpr std::size_t max_line = 127;

    // scanf("%f"): skips white space, line ends included (a used-up line makes it wait for the
    // next one), then converts the longest decimal number there: an optional sign, digits with an
    // optional point, an optional exponent, by strtof's rounding (beyond the float range it gives
    // an infinity, as strtof does). Infinity and nan spelt out, and hexadecimal numbers, are not
    // numbers, as they were not for the DOS C library. Returns 1 and leaves what follows the
    // number for the next read, or 0 and leaves the text that is not a number unread.
    int read_float(Console& console, float* value);

    // Drops what is left of the typed line (fflush(stdin) did on DOS).
    void discard() {
        line_.clear();
        position_ = 0;
    }

private:
    void read_line(Console& console);

    std::string line_;  // the last typed line with its '\n'
    std::size_t position_ = 0;
};

}  // namespace pc
