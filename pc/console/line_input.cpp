#include "pc/console/line_input.h"

#include <cstdlib>
#include <string_view>

#include "pc/console/console_backend.h"

namespace pc {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the longest decimal number at the front of `text`, 0 when there is none.
std::size_t number_length(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return 0;
    const std::size_t before_exponent = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return before_exponent;
    }
    return i;
}

}  // namespace

int LineInput::read_float(Console& console, float* value) {
    for (;;) {
        while (position_ < line_.size() && is_space(line_[position_])) ++position_;
        if (position_ < line_.size()) break;
        read_line(console);
    }
    const std::size_t length = number_length(std::string_view(line_).substr(position_));
    if (length == 0) return 0;
    const std::string number = line_.substr(position_, length);
    *value = std::strtof(number.c_str(), nullptr);
    position_ += length;
    return 1;
}

void LineInput::read_line(Console& console) {
    TextScreen& screen = console.screen();
    discard();
    for (;;) {
        auto c = static_cast<uint8_t>(console.read_key() & 0xFF);
        switch (c) {
        case '\r':
        case '\n':
            screen.put_output('\n');
            line_.push_back('\n');
            return;
        case '\b':
            if (!line_.empty()) {
                line_.pop_back();
                screen.rub_out();
            }
            continue;
        case 27:  // Esc takes back the whole line
            while (!line_.empty()) {
                line_.pop_back();
                screen.rub_out();
            }
            continue;
        case '\t':
            c = ' ';
            break;
        default:
            if (c < ' ') continue;  // cursor and function keys, other control keys
        }
        if (line_.size() >= max_line) {
            screen.ring_bell();
            continue;
        }
        line_.push_back(static_cast<char>(c));
        screen.put_output(c);
    }
}

}  // namespace pc
