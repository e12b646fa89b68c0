#include "pc/console/formatted_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pc {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits at `f` as a number, `f` moved past them; any number too large for the buffer counts
// as one more than it holds.
std::size_t take_number(const char*& f) {
    constexpr std::size_t too_large = FormattedText::buffer_size + 1;
    std::size_t n = 0;
    for (; is_digit(*f); ++f) n = std::min(n * 10 + static_cast<std::size_t>(*f - '0'), too_large);
    return n;
}
}  // namespace

FormattedText::FormattedText(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    if (!format_quickly(format, args)) format_by_library(format, again);
    va_end(again);
}

// The C library's fixed notation (in the "C" locale, which is the program's for numbers) is
// std::to_chars's with a precision, so the two agree to the last digit.
bool FormattedText::format_quickly(const char* format, va_list args) {
    char* out = buffer_;
    char* const end = buffer_ + buffer_size;
    auto room = [&] { return static_cast<std::size_t>(end - out); };
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            if (room() == 0) return false;
            *out++ = *f;
            continue;
        }
        ++f;
        if (*f == '%') {
            if (room() == 0) return false;
            *out++ = '%';
            continue;
        }
        if (*f == 's') {
            const char* s = va_arg(args, const char*);
            if (s == nullptr) return false;
            const std::size_t length = std::strlen(s);
            if (length > room()) return false;
            std::memcpy(out, s, length);
            out += length;
            continue;
        }
        // %[width][.precision]f, no flags (a leading 0 is one), no length.
        if (*f == '0') return false;
        const std::size_t width = take_number(f);
        std::size_t precision = 6;
        if (*f == '.') precision = take_number(++f);
        if (*f != 'f') return false;
        const double value = va_arg(args, double);
        if (!std::isfinite(value)) return false;
        const auto [last, error] = std::to_chars(out, end, value, std::chars_format::fixed, static_cast<int>(precision));
        if (error != std::errc{}) return false;
        // Right-justified in the width, blanks before.
        const auto length = static_cast<std::size_t>(last - out);
        if (length < width) {
            const std::size_t pad = width - length;
            if (width > room()) return false;
            std::memmove(out + pad, out, length);
            std::memset(out, ' ', pad);
            out += width;
        } else {
            out = last;
        }
    }
    text_ = std::string_view(buffer_, static_cast<std::size_t>(out - buffer_));
    return true;
}

void FormattedText::format_by_library(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(buffer_, buffer_size, format, args);
    if (length < 0) {
        text_ = {};
    } else if (static_cast<std::size_t>(length) < buffer_size) {
        text_ = std::string_view(buffer_, static_cast<std::size_t>(length));
    } else {
        long_text_.resize(static_cast<std::size_t>(length));
        std::vsnprintf(long_text_.data(), long_text_.size() + 1, format, again);
        text_ = long_text_;
    }
    va_end(again);
}

}  // namespace pc
