// What a terminal's select-graphic-rendition sequences (ESC [ ... m) do to the text after them: the
// styles of each character of a captured pane, and the sequences in a byte stream that set a colour.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test {

struct Style {
    bool bold = false;
    bool dim = false;
    bool underline = false;
    bool blink = false;
    bool reverse = false;
    bool foreground = false;  // a colour other than the terminal's own
    bool background = false;
    friend bool operator==(const Style&, const Style&) = default;
};

struct StyledChar {
    std::string text;  // one character, in UTF-8
    Style style;
};

using StyledRow = std::vector<StyledChar>;

// The rows of a pane captured with its escape sequences (TmuxSession::capture(true)).
std::vector<StyledRow> styled_rows(std::string_view captured);

// The characters of `row` from `column` on, as text.
std::string row_text(const StyledRow& row, std::size_t column = 0);

// Every SGR sequence in `bytes` that sets a foreground or background colour.
std::vector<std::string> colour_sequences(std::string_view bytes);

}  // namespace test
