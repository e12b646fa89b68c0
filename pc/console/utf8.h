// UTF-8, as a terminal in a UTF-8 locale takes its characters.
#pragma once

#include <string>

namespace pc {

// Appends the UTF-8 bytes of `ch` to `out`.
void append_utf8(char32_t ch, std::string& out);

}  // namespace pc
