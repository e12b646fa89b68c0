// Code page 437, the PC's character set, against what a modern terminal can show: the Unicode
// character of each glyph, the VT100 line-drawing character that comes closest, and plain ASCII.
#pragma once

#include <cstdint>
#include <optional>

namespace pc {

// The Unicode character of the glyph the PC shows for `code` (0x00 and 0xFF are blank).
char32_t cp437_to_unicode(uint8_t code);

// The code page 437 code that shows `ch`, if the PC has that glyph.
std::optional<uint8_t> unicode_to_cp437(char32_t ch);

// The VT100 alternate-character-set letter closest to `code` (double lines become single ones,
// all three shades the checkerboard), or 0 when that set has nothing like it.
char cp437_to_acs(uint8_t code);

// The closest plain ASCII character: itself for 0x20..0x7E, '+', '-', '|', '#' for frames and
// blocks, a letter without its accent, '?' when nothing fits.
char cp437_to_ascii(uint8_t code);

// The closest plain ASCII character to a glyph the PC lacks ('*' for the board picture's lit LED,
// U+25CF), '?' when nothing fits.
char ascii_beyond_cp437(char32_t ch);

}  // namespace pc
