#include "meter/PC_LCD.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "meter/PC_SPI.h"
#include "pc/delay.h"

uint8_t disp[12];
char buf[12];
const uint8_t map[13] = {
    0x20,  // '-'
    0x08,  // '.'
    0x50,  // '/'
    0xD7,  // '0'
    0x06,  // '1'
    0xE3,  // '2'
    0xA7,  // '3'
    0x36,  // '4'
    0xB5,  // '5'
    0xF5,  // '6'
    0x07,  // '7'
    0xF7,  // '8'
    0xB7,  // '9'
};

// Texts the readout never makes are still shown without a write outside cells 1..8 or a font
// lookup outside `map`:
// - an empty text leaves cells 1..8 blank;
// - a character outside '-'..'9' (a space, a letter, a sign) takes its cell and shows it blank;
// - the scan from the right stops when cell 1 is used, so of a longer text the rightmost eight cells
//   are kept, the point among them in place (totals of 100000 and more are formatted down to their
//   lowest eight digits before they come here), and a point left of cell 1 is dropped;
// - the character counter is 8 bits wide, so of a text longer than 127 characters only the last 127
//   are looked at.
void lcd_str_2_mem(const char* number_str)
{
    for (int cell = 1; cell <= 8; cell++) disp[cell] = 0;

    const std::size_t length = std::strlen(number_str);
    const std::size_t looked_at = std::min<std::size_t>(length, 127);
    const char* text = number_str + (length - looked_at);

    int8_t lcd_mem_adr = 8;
    int8_t i = static_cast<int8_t>(looked_at);
    while (i > 0 && lcd_mem_adr > 0) {
        i = static_cast<int8_t>(i - 1);
        const int8_t character = static_cast<int8_t>(text[i]);
        const int index = character - '-';
        if (index >= 0 && index < static_cast<int>(sizeof map)) disp[lcd_mem_adr] |= map[index];
        if (character != '.') lcd_mem_adr = static_cast<int8_t>(lcd_mem_adr - 1);
    }
    // The cells left of the text; this also clears a point that came before the first digit.
    for (i = lcd_mem_adr; i >= 1; i = static_cast<int8_t>(i - 1)) disp[i] = 0;
}

void lcd_mem_icon_off()
{
    disp[0] = 0;
    disp[9] = 0;
    disp[10] = 0;
    disp[11] = 0;
}

void lcd_mem_ph(int8_t status)
{
    switch (status) {
    case 0: lcd_mem_ph1(1); break;
    case 1: lcd_mem_ph2(1); break;
    case 2: lcd_mem_ph3(1); break;
    default: break;
    }
}

static void set_icon(uint8_t address, uint8_t mask, int8_t status)
{
    if (status != 0) {
        disp[address] |= mask;
    } else {
        disp[address] &= static_cast<uint8_t>(~mask);
    }
}

void lcd_mem_ph1(int8_t status) { set_icon(10, 0x40, status); }
void lcd_mem_ph2(int8_t status) { set_icon(10, 0x80, status); }
void lcd_mem_ph3(int8_t status) { set_icon(9, 0x80, status); }
void lcd_mem_cos(int8_t status) { set_icon(0, 0x10, status); }
void lcd_mem_volt(int8_t status) { set_icon(9, 0x01, status); }
void lcd_mem_amp(int8_t status) { set_icon(9, 0x02, status); }
void lcd_mem_hz(int8_t status) { set_icon(10, 0x20, status); }
void lcd_mem_kwh(int8_t status) { set_icon(10, 0x0B, status); }

// The kvar icon's segments on the glass include those of the volt and amp icons.
void lcd_mem_kvar(int8_t status)
{
    set_icon(10, 0x10, status);
    set_icon(9, 0x07, status);
}

// Selects the LCD driver and points it at display address 0.
static void lcd_frame_start()
{
    spi_reset();
    spi_ce();
    spi_adr_LCD(0);
}

void lcd_update()
{
    lcd_frame_start();
    for (int i = 0; i < 12; i++) spi_data_LCD(disp[i]);
}

void lcd_clear()
{
    lcd_frame_start();
    for (int i = 0; i < 12; i++) {
        spi_data_LCD(0);
        disp[i] = 0;
    }
}

void lcd_test()
{
    lcd_frame_start();
    for (int i = 0; i < 12; i++) spi_data_LCD(0xFF);
    pc::delay(300);
    lcd_frame_start();
    for (int i = 0; i < 12; i++) spi_data_LCD(0);
}
