#include "support/sgr.h"

#include <cstdlib>

namespace test {

namespace {

// The numbers of an SGR sequence's parameters ("" counts as 0); sub-parameters after ':' belong to
// the number before them.
std::vector<int> parameters(std::string_view body) {
    std::vector<int> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = body.find(';', start);
        const std::string_view part = body.substr(start, end == std::string_view::npos ? body.npos : end - start);
        numbers.push_back(std::atoi(std::string(part.substr(0, part.find(':'))).c_str()));
        if (end == std::string_view::npos) return numbers;
        start = end + 1;
    }
}

bool is_colour(int p) { return (p >= 30 && p <= 38) || (p >= 40 && p <= 48) || (p >= 90 && p <= 97) || (p >= 100 && p <= 107); }

void apply(Style& style, std::string_view body) {
    const std::vector<int> ps = parameters(body);
    for (std::size_t i = 0; i < ps.size(); ++i) {
        const int p = ps[i];
        switch (p) {
        case 0: style = Style{}; break;
        case 1: style.bold = true; break;
        case 2: style.dim = true; break;
        case 4: style.underline = true; break;
        case 5: style.blink = true; break;
        case 7: style.reverse = true; break;
        case 22: style.bold = style.dim = false; break;
        case 24: style.underline = false; break;
        case 25: style.blink = false; break;
        case 27: style.reverse = false; break;
        case 39: style.foreground = false; break;
        case 49: style.background = false; break;
        default:
            if (is_colour(p)) {
                (p / 10 == 4 || p / 10 == 10 ? style.background : style.foreground) = true;
                // 38;5;N and 38;2;R;G;B carry their colour in the parameters that follow.
                if ((p == 38 || p == 48) && i + 1 < ps.size()) i += ps[i + 1] == 5 ? 2 : ps[i + 1] == 2 ? 4 : 0;
            }
            break;
        }
    }
}

// Calls `on_sgr` with the body of each ESC [ ... m and `on_text` with each character between them;
// other control sequences are skipped.
template <typename OnSgr, typename OnText>
void scan(std::string_view bytes, OnSgr on_sgr, OnText on_text) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
            if (end < bytes.size() && bytes[end] == 'm') on_sgr(bytes.substr(i + 2, end - i - 2), bytes.substr(i, end + 1 - i));
            i = end + 1;
        } else if (bytes[i] == '\x1b') {
            i += 2;  // ESC and one more, such as a character set's ESC ( B
            if (i <= bytes.size() && (bytes[i - 1] == '(' || bytes[i - 1] == ')')) ++i;
        } else {
            std::size_t end = i + 1;
            while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) ++end;
            on_text(bytes.substr(i, end - i));
            i = end;
        }
    }
}

}  // namespace

std::vector<StyledRow> styled_rows(std::string_view captured) {
    std::vector<StyledRow> rows(1);
    Style style;
    scan(
        captured, [&](std::string_view body, std::string_view) { apply(style, body); },
        [&](std::string_view text) {
            if (text == "\n") {
                rows.emplace_back();
            } else {
                rows.back().push_back({std::string(text), style});
            }
        });
    return rows;
}

std::string row_text(const StyledRow& row, std::size_t column) {
    std::string text;
    for (std::size_t i = column; i < row.size(); ++i) text += row[i].text;
    return text;
}

std::vector<std::string> colour_sequences(std::string_view bytes) {
    std::vector<std::string> found;
    scan(
        bytes,
        [&](std::string_view body, std::string_view whole) {
            Style style;
            apply(style, body);
            if (style.foreground || style.background) found.emplace_back(whole);
        },
        [](std::string_view) {});
    return found;
}

}  // namespace test
