// The LCD segment image: number texts into digit cells, and the icon setters.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "meter/PC_LCD.h"

namespace {

using Image = std::array<uint8_t, 12>;

Image image() {
    Image out;
    std::memcpy(out.data(), disp, sizeof disp);
    return out;
}

void load(const Image& bytes) { std::memcpy(disp, bytes.data(), sizeof disp); }

std::array<uint8_t, 8> cells() {
    std::array<uint8_t, 8> out;
    std::memcpy(out.data(), disp + 1, 8);
    return out;
}

// Every icon bit set and every digit cell lit, so that a cell left unwritten or an icon touched shows.
constexpr Image all_lit = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Image icons_only = {0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0x3C, 0xC3};

struct TextCase {
    const char* why;
    std::string text;
    std::array<uint8_t, 8> cells;  // cells 1..8
};

const TextCase text_cases[] = {
    {"point shares the cell of the digit before it", "12.345", {0x00, 0x00, 0x00, 0x06, 0xEB, 0xA7, 0x36, 0xB5}},
    {"frequency", "50.00", {0x00, 0x00, 0x00, 0x00, 0xB5, 0xDF, 0xD7, 0xD7}},
    {"minus sign takes a cell", "-0.500", {0x00, 0x00, 0x00, 0x20, 0xDF, 0xB5, 0xD7, 0xD7}},
    {"voltage", "230.00", {0x00, 0x00, 0x00, 0xE3, 0xA7, 0xDF, 0xD7, 0xD7}},
    {"eight digits and a point fill every cell", "1234.5678", {0x06, 0xE3, 0xA7, 0x3E, 0xB5, 0xF5, 0x07, 0xF7}},
    {"one digit", "8", {0, 0, 0, 0, 0, 0, 0, 0xF7}},
    {"slash", "/9", {0, 0, 0, 0, 0, 0, 0x50, 0xB7}},
    {"trailing point stays with the last digit", "5.", {0, 0, 0, 0, 0, 0, 0, 0xBD}},
    {"a point before the first digit is blanked with the cells left of the text", ".5",
     {0, 0, 0, 0, 0, 0, 0, 0xB5}},
    // Texts outside what the readout makes.
    {"empty text blanks the cells", "", {0, 0, 0, 0, 0, 0, 0, 0}},
    {"nine digits keep the rightmost eight", "123456789", {0xE3, 0xA7, 0x36, 0xB5, 0xF5, 0x07, 0xF7, 0xB7}},
    {"a long total keeps its lowest eight digits with the point", "123456.789",
     {0xE3, 0xA7, 0x36, 0xB5, 0xFD, 0x07, 0xF7, 0xB7}},
    {"a point left of cell 1 is dropped", ".12345678", {0x06, 0xE3, 0xA7, 0x36, 0xB5, 0xF5, 0x07, 0xF7}},
    {"a space is a blank cell", "1 2", {0, 0, 0, 0, 0, 0x06, 0x00, 0xE3}},
    {"a letter is a blank cell", "12A4", {0, 0, 0, 0, 0x06, 0xE3, 0x00, 0x36}},
    {"a character below '-' is a blank cell", "+1", {0, 0, 0, 0, 0, 0, 0x00, 0x06}},
    {"a byte above 0x7F is a blank cell", "\xB0" "5", {0, 0, 0, 0, 0, 0, 0x00, 0xB5}},
    {"a very long text shows its end", std::string(300, '8') + "1234567", {0xF7, 0x06, 0xE3, 0xA7, 0x36, 0xB5, 0xF5, 0x07}},
    {"only the last 127 characters of a long text are looked at", "123" + std::string(127, '.'),
     {0, 0, 0, 0, 0, 0, 0, 0}},
};

TEST(LcdStrToMem, PlacesTextRightAlignedAndKeepsIcons) {
    for (const Image& before : {all_lit, icons_only}) {
        for (const TextCase& c : text_cases) {
            SCOPED_TRACE(std::string(c.why) + ": \"" + c.text.substr(0, 20) + "\"");
            load(before);
            lcd_str_2_mem(c.text.c_str());
            EXPECT_EQ(cells(), c.cells);
            EXPECT_EQ(disp[0], before[0]);
            EXPECT_EQ(disp[9], before[9]);
            EXPECT_EQ(disp[10], before[10]);
            EXPECT_EQ(disp[11], before[11]);
        }
    }
}

TEST(LcdStrToMem, ReadsTheReadoutBuffer) {
    std::strcpy(buf, "12.346");
    load({});
    lcd_str_2_mem(buf);
    const std::array<uint8_t, 8> expected = {0, 0, 0, 0x06, 0xEB, 0xA7, 0x36, 0xF5};
    EXPECT_EQ(cells(), expected);
}

TEST(LcdFont, HoldsTheSegmentsOfEachCharacter) {
    const char characters[] = "-./0123456789";
    const uint8_t bytes[] = {0x20, 0x08, 0x50, 0xD7, 0x06, 0xE3, 0xA7, 0x36, 0xB5, 0xF5, 0x07, 0xF7, 0xB7};
    for (int k = 0; k < 13; ++k) {
        SCOPED_TRACE(characters[k]);
        EXPECT_EQ(map[characters[k] - '-'], bytes[k]);
    }
}

TEST(LcdIconOff, ClearsIconBytesAndKeepsDigits) {
    load(all_lit);
    lcd_mem_icon_off();
    const Image expected = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    EXPECT_EQ(image(), expected);
}

struct IconCase {
    const char* name;
    void (*setter)(int8_t);
    Image bits;  // the bits the icon owns
};

Image bits_at(int address, uint8_t mask, int address2 = -1, uint8_t mask2 = 0) {
    Image out{};
    out[static_cast<std::size_t>(address)] = mask;
    if (address2 >= 0) out[static_cast<std::size_t>(address2)] = mask2;
    return out;
}

const IconCase icon_cases[] = {
    {"ph1", lcd_mem_ph1, bits_at(10, 0x40)},
    {"ph2", lcd_mem_ph2, bits_at(10, 0x80)},
    {"ph3", lcd_mem_ph3, bits_at(9, 0x80)},
    {"cos", lcd_mem_cos, bits_at(0, 0x10)},
    {"volt", lcd_mem_volt, bits_at(9, 0x01)},
    {"amp", lcd_mem_amp, bits_at(9, 0x02)},
    {"hz", lcd_mem_hz, bits_at(10, 0x20)},
    {"kwh", lcd_mem_kwh, bits_at(10, 0x0B)},
    {"kvar (with the volt and amp bits)", lcd_mem_kvar, bits_at(9, 0x07, 10, 0x10)},
};

Image inverted(const Image& bits) {
    Image out;
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(~bits[k]);
    return out;
}

TEST(LcdIcons, SetAndClearOnlyTheirOwnBits) {
    for (const IconCase& c : icon_cases) {
        SCOPED_TRACE(c.name);
        for (int8_t on : {int8_t{1}, int8_t{-1}, int8_t{127}}) {
            load({});
            c.setter(on);
            EXPECT_EQ(image(), c.bits) << "status " << int{on};
        }
        load(all_lit);
        c.setter(0);
        EXPECT_EQ(image(), inverted(c.bits));
    }
}

TEST(LcdIcons, KvarOffAlsoDarkensVoltAndAmp) {
    load({});
    lcd_mem_volt(1);
    lcd_mem_amp(1);
    lcd_mem_kvar(0);
    EXPECT_EQ(image(), Image{});
}

TEST(LcdPhaseIcon, LightsThePhaseAndNeverClears) {
    const Image phase_bits[] = {bits_at(10, 0x40), bits_at(10, 0x80), bits_at(9, 0x80)};
    for (int8_t phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE(int{phase});
        load({});
        lcd_mem_ph(phase);
        EXPECT_EQ(image(), phase_bits[phase]);
        load(all_lit);
        lcd_mem_ph(phase);
        EXPECT_EQ(image(), all_lit);
    }
}

TEST(LcdPhaseIcon, OtherValuesChangeNothing) {
    const Image pattern = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x04, 0x76};
    for (int8_t status : {int8_t{3}, int8_t{4}, int8_t{127}, int8_t{-1}, int8_t{-128}}) {
        SCOPED_TRACE(int{status});
        load(pattern);
        lcd_mem_ph(status);
        EXPECT_EQ(image(), pattern);
    }
}

}  // namespace
