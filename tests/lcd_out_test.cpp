// What the board's LCD shows: the chosen item with its unit and phase icons, and the readout's own
// filtered voltages and frequencies.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "meter/4417MTR.h"
#include "meter/PC_LCD.h"
#include "support/meter_fixture.h"

namespace {

// The digit cells 1..8 of a number as the glass shows it.
std::array<uint8_t, 8> cells_of(const char* text) {
    std::array<uint8_t, 12> saved;
    std::memcpy(saved.data(), disp, 12);
    lcd_str_2_mem(text);
    std::array<uint8_t, 8> cells;
    std::memcpy(cells.data(), disp + 1, 8);
    std::memcpy(disp, saved.data(), 12);
    return cells;
}

std::array<uint8_t, 8> digit_cells(const std::array<uint8_t, 12>& memory) {
    std::array<uint8_t, 8> cells;
    std::copy(memory.begin() + 1, memory.begin() + 9, cells.begin());
    return cells;
}

class LcdOut : public test::MeterFixture {
protected:
    void SetUp() override {
        MeterFixture::SetUp();
        ::Setup.v_nom = 350.0f;  // with volt 700 a phase reads half its register, exactly
        defaults();
        ae = 0;
        re = 0;
        for (int p = 0; p < 3; p++) {
            v[p] = 0;
            fm[p] = 0;
        }
    }
    const std::array<uint8_t, 12>& glass() { return board().lcd_memory(); }
};

TEST_F(LcdOut, EnergyTotalsWithTheirUnitAndPhaseIcons) {
    ae = 12346;
    lcd_out(0, 1);
    EXPECT_STREQ(buf, "12.346");
    EXPECT_EQ(digit_cells(glass()), cells_of("12.346"));
    EXPECT_EQ(glass()[10], 0x0B | 0x80) << "kWh and phase 2";
    EXPECT_EQ(glass()[9], 0x00);
    EXPECT_EQ(glass()[0], 0x00);

    re = 500;
    lcd_out(1, 2);
    EXPECT_STREQ(buf, "0.500");
    EXPECT_EQ(glass()[10], 0x10) << "the kvar part of byte 10";
    EXPECT_EQ(glass()[9], 0x07 | 0x80) << "the kvar part of byte 9, and phase 3";
    EXPECT_EQ(std::memcmp(glass().data(), disp, 12), 0);
    EXPECT_EQ(board().protocol_violations(), 0u);
}

TEST_F(LcdOut, FrequencyLineThroughFiftyHertzAtACountOf280) {
    struct Case {
        int32_t count;
        const char* shown;
    };
    // Each step moves by more than the filter's 2.5 Hz.
    const Case cases[] = {{0, "100.00"}, {280, "50.00"}, {252, "55.00"}, {308, "45.00"}, {1023, "-82.00"},
                          {0x7FFC00 | 280, "50.00"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        fm[0] = c.count;
        lcd_out(3, 0);
        EXPECT_STREQ(buf, c.shown);
        EXPECT_EQ(digit_cells(glass()), cells_of(c.shown));
        EXPECT_EQ(glass()[10], 0x20 | 0x40) << "Hz and phase 1";
    }
}

TEST_F(LcdOut, FiltersRunForEveryPhaseWhateverIsShown) {
    // Far from anything an earlier call left, then steps of exactly 2.5 V and of 3 V.
    v[2] = 20000;
    fm[2] = 1;
    lcd_out(0, 0);
    v[2] = 460;  // 230 V
    fm[2] = 280;
    lcd_out(0, 0);
    v[2] = 465;  // 232.5 V: within the filter
    fm[2] = 269; // 52 Hz: within it too
    lcd_out(0, 0);
    lcd_out(2, 2);
    EXPECT_STREQ(buf, "230.00");
    EXPECT_EQ(glass()[9], 0x01 | 0x80) << "volt and phase 3";
    lcd_out(3, 2);
    EXPECT_STREQ(buf, "50.00");
    v[2] = 466;  // 233 V
    fm[2] = 263; // 54 Hz
    lcd_out(2, 2);
    EXPECT_STREQ(buf, "233.00");
    lcd_out(3, 2);
    EXPECT_STREQ(buf, "54.00");
}

// What one test leaves in the readout's filter, the next does not find: each starts as the program does.
TEST_F(LcdOut, AResetStartsTheFilterFromZeroAsAtProgramStart) {
    v[0] = 460;  // 230 V
    lcd_out(2, 0);
    ASSERT_STREQ(buf, "230.00");
    reset_meter_state();
    ::Setup.v_nom = 350.0f;
    defaults();
    v[0] = 4;  // 2 V: within the filter of a fresh start's 0 V, but far from the 230 V kept before
    lcd_out(2, 0);
    EXPECT_STREQ(buf, "0.00");
}

TEST_F(LcdOut, UnreadVoltageShowsZeroAndAVoltOfZeroDividesNothing) {
    v[1] = 1000;
    lcd_out(2, 1);
    v[1] = 0;
    lcd_out(2, 1);
    EXPECT_STREQ(buf, "0.00");
    CAL[1].volt = 0;
    v[1] = 700;
    lcd_out(2, 1);
    EXPECT_STREQ(buf, "0.00");
}

TEST_F(LcdOut, ItemBeyondThreeSendsThePreviousImageAgain) {
    ae = 1500;
    lcd_out(0, 0);
    const std::array<uint8_t, 12> before = glass();
    record_accesses();
    lcd_out(4, 1);
    EXPECT_EQ(std::memcmp(disp, before.data(), 12), 0);
    EXPECT_EQ(glass(), before);
    // The whole frame went out again: reset, select, address and twelve bytes.
    EXPECT_EQ(recorded().size(), 5u + 13u * 8u * 3u);
}

TEST_F(LcdOut, TotalsAreExactAndFromAHundredThousandOnKeepTheirLowestEightDigits) {
    struct Case {
        uint64_t steps;
        const char* shown;
    };
    const Case cases[] = {{1000, "1.000"},           {8192, "8.192"},           {32768, "32.768"},
                          {1000000, "1000.000"},     {8192000, "8192.000"},     {32768000, "32768.000"},
                          {32768001, "32768.001"},   {9999999, "9999.999"},     {99999999, "99999.999"},
                          {100000000, "00000.000"},  {100000001, "00000.001"},  {123456000, "23456.000"},
                          {98765432100, "65432.100"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        ae = c.steps;
        lcd_out(0, 0);
        EXPECT_STREQ(buf, c.shown);
        EXPECT_EQ(digit_cells(glass()), cells_of(c.shown));
        re = c.steps;
        lcd_out(1, 0);
        EXPECT_STREQ(buf, c.shown);
    }
}

}  // namespace
