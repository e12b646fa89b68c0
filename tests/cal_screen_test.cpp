// The calibration screen, driven by keys as a user would drive it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "meter/4417MTR.h"
#include "support/meter_fixture.h"

namespace {

class CalScreen : public test::MeterFixture {
protected:
    void SetUp() override {
        MeterFixture::SetUp();
        save_cal(500869);
        std::filesystem::remove(cal_file());
        for (int p = 0; p < 3; p++) v[p] = 700;
        // Whatever an earlier test left in the screen's own state, one Esc makes the next call
        // a fresh entry.
        type_keys("\x1b");
        crt_cal(0, 3);
        ASSERT_TRUE(keys_used_up());
    }
    uint8_t call(const std::string& keys, uint8_t pstart = 0, uint8_t pend = 3) {
        type_keys(keys);
        const uint8_t result = crt_cal(pstart, pend);
        EXPECT_TRUE(keys_used_up());
        return result;
    }
    std::string value_at(int row, int col) const { return text_at(row, col, 6); }
};

TEST_F(CalScreen, LayoutOfAFreshEntry) {
    EXPECT_EQ(call("x"), 1);
    EXPECT_EQ(screen_row(0), " Present calibration values in %");
    // The double frame from (1, 1) to (20, 70).
    EXPECT_EQ(cell(1, 1), 0x07C9);
    EXPECT_EQ(cell(1, 70), 0x07BB);
    EXPECT_EQ(cell(20, 1), 0x07C8);
    EXPECT_EQ(cell(20, 70), 0x07BC);
    EXPECT_EQ(cell(1, 35), 0x07CD);
    EXPECT_EQ(cell(12, 1), 0x07BA);
    EXPECT_EQ(cell(12, 70), 0x07BA);
    EXPECT_EQ(text_at(2, 22, 8), "Active:-");
    EXPECT_EQ(text_at(6, 22, 10), "Reactive:-");
    for (int phase = 0; phase < 3; phase++) {
        const int col = 12 + 20 * phase;
        const std::string caption = "Phase" + std::to_string(phase + 1);
        EXPECT_EQ(text_at(3, col, 6), caption);
        EXPECT_EQ(text_at(7, col, 6), caption);
        EXPECT_EQ(value_at(4, col), "0.000 ");
        EXPECT_EQ(value_at(8, col), "0.000 ");
    }
    EXPECT_EQ(text_at(9, 2, 68), std::string(68, '='));
    EXPECT_EQ(text_at(11, 2, 68), std::string(68, '='));
    EXPECT_EQ(cell(9, 70), 0x07BA);
    EXPECT_EQ(text_at(21, 1, 28), "<Esc> returns to live screen");
    // The edit prompt, with the blank before the a, the a and the r in green.
    const std::string prompt = "Update the above active or re-active values.";
    EXPECT_EQ(text_at(10, 7, static_cast<int>(prompt.size())), prompt);
    for (int i = 0; i < static_cast<int>(prompt.size()); i++) {
        const int col = 7 + i;
        const bool green = col == 23 || col == 24 || col == 34;
        EXPECT_EQ(cell(10, col) >> 8, green ? 0x02 : 0x07) << col;
    }
    EXPECT_TRUE(cursor_visible());
    EXPECT_EQ(crt.user, 0);
}

TEST_F(CalScreen, ActiveFactorsForAllPhasesThenTheSavePrompt) {
    EXPECT_EQ(call("a1\r0\r-0.5\r"), 1);
    EXPECT_EQ(text_at(13, 7, 7), "Phase1=");
    EXPECT_EQ(text_at(14, 7, 7), "Phase2=");
    EXPECT_EQ(text_at(15, 7, 7), "Phase3=");
    EXPECT_EQ(+CAL[0].active, 0.01f);
    EXPECT_EQ(+CAL[1].active, 0.0f);
    EXPECT_EQ(+CAL[2].active, -0.005f);
    for (const auto& c : CAL) EXPECT_EQ(+c.reactive, 0.0f);
    EXPECT_EQ(thresh.act, (505877 + 500869 + 498364) / 3);
    EXPECT_EQ(thresh.react, 500869);

    // The next call shows the new factors and the save prompt; Esc returns to the live screen.
    EXPECT_EQ(call("\x1b"), 0);
    EXPECT_EQ(value_at(4, 12), "1.000 ");
    EXPECT_EQ(value_at(4, 32), "0.000 ");
    EXPECT_EQ(value_at(4, 52), "-0.500");
    EXPECT_EQ(text_at(10, 3, 24), "<w> to write cal file...");
    EXPECT_FALSE(std::filesystem::exists(cal_file()));
}

TEST_F(CalScreen, ReactiveFactorForPhaseThreeAlone) {
    EXPECT_EQ(call("r5\r", 2, 3), 1);
    EXPECT_EQ(text_at(15, 7, 7), "Phase3=");
    EXPECT_EQ(text_at(13, 7, 7), "       ");  // no prompt for phase 1 nor for phase 2
    EXPECT_EQ(text_at(14, 7, 7), "       ");
    EXPECT_EQ(+CAL[2].reactive, 0.05f);
    EXPECT_EQ(+CAL[0].reactive, 0.0f);
    EXPECT_EQ(+CAL[1].reactive, 0.0f);
    for (const auto& c : CAL) EXPECT_EQ(+c.active, 0.0f);
    EXPECT_EQ(thresh.react, static_cast<int32_t>(500869 * (1.0 + static_cast<double>(0.05f))));
}

TEST_F(CalScreen, RestOfATypedLineIsDiscarded) {
    EXPECT_EQ(call("A2.5 7\r1\r2\r"), 1);
    EXPECT_EQ(+CAL[0].active, 0.025f);
    EXPECT_EQ(+CAL[1].active, 0.01f);
    EXPECT_EQ(+CAL[2].active, 0.02f);
}

TEST_F(CalScreen, FactorsThatCannotBeUsedAreAskedForAgain) {
    // Not a number, then a factor that would carry the thresholds beyond 32 bits.
    EXPECT_EQ(call("aone\r1e9\r1\r2\r3\r"), 1);
    EXPECT_EQ(+CAL[0].active, 0.01f);
    EXPECT_EQ(+CAL[1].active, 0.02f);
    EXPECT_EQ(+CAL[2].active, 0.03f);
    EXPECT_EQ(text_at(13, 7, 10), "Phase1=1  ");
}

TEST_F(CalScreen, WOnTheEditPromptSavesNothing) {
    EXPECT_EQ(call("w"), 1);
    EXPECT_FALSE(std::filesystem::exists(cal_file()));
    // The next call is a fresh entry: the edit prompt again.
    EXPECT_EQ(call("\x1b"), 0);
    EXPECT_EQ(text_at(10, 7, 16), "Update the above");
}

TEST_F(CalScreen, WOnTheSavePromptWritesTheFile) {
    EXPECT_EQ(call("a1\r2\r3\r"), 1);
    EXPECT_EQ(call("W"), 1);
    EXPECT_EQ(std::filesystem::file_size(cal_file()), 46u);
    EXPECT_EQ(text_at(10, 3, 25), "writing data to meter.cal");
    EXPECT_EQ(text_at(10, 28, 29), std::string(29, ' '));
    // Saving again is possible until Esc leaves.
    std::filesystem::remove(cal_file());
    EXPECT_EQ(call("w"), 1);
    EXPECT_EQ(std::filesystem::file_size(cal_file()), 46u);
    EXPECT_EQ(call("\x1b"), 0);
    EXPECT_EQ(text_at(10, 3, 24), "<w> to write cal file...");

    for (auto& c : CAL) c = {};
    load_cal();
    EXPECT_EQ(+CAL[0].active, 0.01f);
    EXPECT_EQ(+CAL[1].active, 0.02f);
    EXPECT_EQ(+CAL[2].active, 0.03f);
    EXPECT_EQ(+CAL[0].volt, 700);
}

TEST_F(CalScreen, EveryFreshEntryCalibratesTheVoltages) {
    for (int p = 0; p < 3; p++) v[p] = 702;
    EXPECT_EQ(call("a1\r1\r1\r"), 1);
    for (const auto& c : CAL) EXPECT_EQ(+c.volt, 702);
    // The save prompt is no fresh entry.
    for (int p = 0; p < 3; p++) v[p] = 1404;
    EXPECT_EQ(call("\x1b"), 0);
    for (const auto& c : CAL) EXPECT_EQ(+c.volt, 702);
    // Coming back after Esc is.
    EXPECT_EQ(call("\x1b"), 0);
    for (const auto& c : CAL) EXPECT_EQ(+c.volt, 1404);
}

TEST_F(CalScreen, OtherKeyOnTheEditPromptStaysButStartsFreshNextTime) {
    EXPECT_EQ(call("x"), 1);
    for (int p = 0; p < 3; p++) v[p] = 1400;
    EXPECT_EQ(call("x"), 1);
    EXPECT_EQ(+CAL[0].volt, 1400);
    EXPECT_EQ(text_at(10, 7, 16), "Update the above");
}

TEST_F(CalScreen, PhaseWithoutVoltageRefusesToOpen) {
    v[0] = 1400;
    v[1] = 0;
    v[2] = 1400;
    EXPECT_EQ(call(" "), 0);
    EXPECT_EQ(screen_row(0), "Hardware error not sensing voltage");
    EXPECT_EQ(screen_row(1), "Press any key to continue");
    EXPECT_EQ(+CAL[0].volt, 1400);
    EXPECT_EQ(+CAL[1].volt, 700);
    EXPECT_EQ(crt.user, 0);
    // The screen's state is unchanged: once the voltage is back, the entry is fresh.
    v[1] = 700;
    EXPECT_EQ(call("\x1b"), 0);
    EXPECT_EQ(text_at(10, 7, 16), "Update the above");
}

// Through the loop: "c" opens the screen at the next slow step, which calibrates the voltages;
// Esc returns to the live screen, which is drawn anew in full.
TEST_F(CalScreen, OpenedByTheKeyAndLeftWithEsc) {
    for (int p = 0; p < 3; p++) v[p] = 0;
    save_cal(500869);
    // By pass 40 every voltage has been read. The slow step of pass 42 opens the screen, whose
    // wait for a key takes the Esc that is waiting from poll 43 on.
    key_at_pass(40, 'c');
    key_at_pass(43, '\x1b');
    key_at_pass(60, 'q');
    ASSERT_EQ(run({"4417mtr", "1"}), 0);
    EXPECT_TRUE(keys_used_up());
    EXPECT_EQ(screen_row(0).substr(0, 5), "ORMIK");
    EXPECT_EQ(screen_row(11), "   (q) Quit the program");
    for (int p = 0; p < 3; p++) {
        SCOPED_TRACE(p);
        ASSERT_NE(v[p], 0);
        EXPECT_LE(+CAL[p].volt, v[p]);
        EXPECT_GE(+CAL[p].volt, v[p] - 1);
        EXPECT_NE(+CAL[p].volt, 700) << "the board's gain errors move every phase off 700";
    }
}

}  // namespace
