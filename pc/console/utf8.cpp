#include "pc/console/utf8.h"

#include <cstdint>

namespace pc {

void append_utf8(char32_t ch, std::string& out) {
    const auto u = static_cast<uint32_t>(ch);
    auto byte = [](uint32_t b) { return static_cast<char>(static_cast<uint8_t>(b)); };
    if (u < 0x80) {
        out += byte(u);
    } else if (u < 0x800) {
        out += byte(0xC0 | (u >> 6));
        out += byte(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += byte(0xE0 | (u >> 12));
        out += byte(0x80 | ((u >> 6) & 0x3F));
        out += byte(0x80 | (u & 0x3F));
    } else {
        out += byte(0xF0 | (u >> 18));
        out += byte(0x80 | ((u >> 12) & 0x3F));
        out += byte(0x80 | ((u >> 6) & 0x3F));
        out += byte(0x80 | (u & 0x3F));
    }
}

}  // namespace pc
