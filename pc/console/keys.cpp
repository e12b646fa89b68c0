#include "pc/console/keys.h"

#include <array>

namespace pc {

namespace {

// Scan codes of the US keyboard for the printable ASCII characters 0x20..0x7E (shifted characters
// share their key's code).
constexpr std::array<uint8_t, 95> printable_scan = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  //  !"#$%&'()*+,-./
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 0-9 :;<=>?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // @A-O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // P-Z [\]^_
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // `a-o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // p-z {|}~
};

uint16_t word(uint8_t scan, uint8_t c) { return static_cast<uint16_t>(scan << 8 | c); }

}  // namespace

uint16_t key_word_for_char(uint8_t c) {
    switch (c) {
    case 8:
    case 127:
        return key::backspace;
    case 9:
        return key::tab;
    case 10:
        return word(0x1C, 10);  // Ctrl+Enter
    case 13:
        return key::enter;
    case 27:
        return key::esc;
    default:
        break;
    }
    if (c >= 1 && c <= 26) return word(printable_scan['a' + c - 1 - 0x20], c);  // Ctrl+letter
    if (c >= 0x20 && c < 0x7F) return word(printable_scan[c - 0x20], c);
    return c;
}

void KeyQueue::push_text(std::string_view text) {
    for (const char c : text) push(c == '\n' ? key::enter : key_word_for_char(static_cast<uint8_t>(c)));
}

uint16_t KeyQueue::read_key() {
    if (keys_.empty()) starved("a key is awaited, but none is queued and no keyboard is connected");
    const uint16_t k = keys_.front();
    keys_.pop_front();
    return k;
}

void KeyQueue::idle(unsigned polls) {
    if (polls >= endless_polls) starved("the program polls for a key endlessly, but none is queued and no keyboard is connected");
}

void KeyQueue::starved(const char* what) { throw KeyboardStarved(what); }

}  // namespace pc
