// The text of one printf-style call of the console's, formatted without the heap.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace pc {

// The text of one printf-style call, byte for byte as vsnprintf makes it. What the live screen
// writes at every refresh (plain text, %%, %s, and %f with a width and a precision, of a finite
// value) is formatted here directly, in a buffer of its own, at a fraction of the C library's cost;
// any other format goes to vsnprintf, and a text longer than the buffer to the heap.
class FormattedText {
public:
    static constexpr std::size_t buffer_size = 256;

    FormattedText(const char* format, va_list args);
    FormattedText(const FormattedText&) = delete;
    FormattedText& operator=(const FormattedText&) = delete;

    // Empty when the C library refuses the format.
    std::string_view text() const { return text_; }

private:
    bool format_quickly(const char* format, va_list args);
    void format_by_library(const char* format, va_list args);

    char buffer_[buffer_size];
    std::string long_text_;
    std::string_view text_;
};

}  // namespace pc
