// The module's LCD as the program keeps it: a 12-byte segment image mirroring the LCD driver's
// display memory, the seven-segment font for number texts, the unit and phase icon setters, and the
// three frames that copy the image to the glass, blank it, or run the lamp test.
#pragma once

#include <cstdint>

// Byte i goes to display address i. Byte 0: cos icon (0x10). Bytes 1..8: digit cells, 1 leftmost.
// Byte 9: volt 0x01, amp 0x02, kvar 0x07 (it takes in the volt and amp bits), phase 3 0x80.
// Byte 10: kWh 0x0B, kvar 0x10, Hz 0x20, phase 1 0x40, phase 2 0x80. Byte 11: no icon of ours.
extern uint8_t disp[12];
// The number text the readout formats for the glass.
extern char buf[12];
// Segment bytes for '-' '.' '/' '0'..'9', indexed by character - '-'. Bits of a digit cell:
// 0 a (top), 1 b (upper right), 2 c (lower right), 3 point, 4 f (upper left), 5 g (middle),
// 6 e (lower left), 7 d (bottom).
extern const uint8_t map[13];

// Places the text right-aligned in cells 1..8; a '.' shares the cell of the digit before it.
// The icon bytes are kept.
void lcd_str_2_mem(const char* number_str);
// Clears the icon bytes 0, 9, 10 and 11; the digit cells are kept.
void lcd_mem_icon_off();
// Lights the icon of phase `status` (0..2); other values change nothing. Never clears.
void lcd_mem_ph(int8_t status);

// Icon setters: a non-zero status lights the icon's bits, 0 clears them.
void lcd_mem_ph1(int8_t status);
void lcd_mem_ph2(int8_t status);
void lcd_mem_ph3(int8_t status);
void lcd_mem_cos(int8_t status);
void lcd_mem_volt(int8_t status);
void lcd_mem_amp(int8_t status);
void lcd_mem_hz(int8_t status);
void lcd_mem_kwh(int8_t status);
void lcd_mem_kvar(int8_t status);

// Sends the whole image to the glass.
void lcd_update();
// Blanks the glass and the image.
void lcd_clear();
// Lamp test: every segment lit for 300 ms, then a blank glass. The image is not touched.
void lcd_test();
