// The LCD frames at the pins (the exact register writes) and on the simulated board's glass.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "meter/4417MTR.h"
#include "meter/PC_LCD.h"
#include "meter/PC_SPI.h"
#include "pc/port/port.h"
#include "pc/port/recording_link.h"
#include "pc/port/sim_link.h"

namespace {

using Image = std::array<uint8_t, 12>;
using pc::PortAccess;

constexpr uint16_t base = 0x378;
constexpr Image pattern = {0x10, 0xD7, 0x06, 0xE3, 0xA7, 0x36, 0xB5, 0xF5, 0x07, 0x87, 0xFB, 0x5A};

void load(const Image& bytes) { std::memcpy(disp, bytes.data(), sizeof disp); }

Image image() {
    Image out;
    std::memcpy(out.data(), disp, sizeof disp);
    return out;
}

// The program's start-up state of the lines: LEDs dark, spare output high, selects released.
void start_lines() {
    reset_meter_state();
    port = base;
    portval = 0;
    spi_out(portval | 0x0E);
    pc::outportb(static_cast<uint16_t>(port + 2), 0x04);
    spi_reset();
}

// What the data register must see for one frame from the shadow `shadow` on: spi_reset's four
// writes, the LCD select, then per bit (address byte 0x80 first, then the bytes, each MSB first)
// the data line, the clock raised and the clock lowered. The register holds the complement.
std::vector<PortAccess> frame_writes(uint8_t shadow, const Image& bytes) {
    std::vector<PortAccess> out;
    auto write = [&](uint8_t value) {
        shadow = value;
        out.push_back({PortAccess::Kind::write, base, static_cast<uint8_t>(~value)});
    };
    write(shadow & 0xDF);
    write(shadow & 0xBF);
    write(shadow & 0x7F);
    write(shadow & 0xEF);
    write(shadow | 0x10);
    std::vector<uint8_t> sent = {0x80};
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    for (uint8_t byte : sent) {
        for (int bit = 7; bit >= 0; --bit) {
            write(((byte >> bit) & 1) ? shadow | 0x40 : shadow & 0xBF);
            write(shadow | 0x20);
            write(shadow & 0xDF);
        }
    }
    return out;
}

// --- pin level ---

class LcdFramesAtPins : public ::testing::Test {
protected:
    void SetUp() override {
        auto link = std::make_unique<pc::RecordingLink>();
        recorder = link.get();
        pc::install_link(std::move(link));
        start_lines();
        recorder->clear();
    }
    void TearDown() override { pc::remove_link(); }

    pc::RecordingLink* recorder = nullptr;
};

TEST_F(LcdFramesAtPins, UpdateSendsAddressZeroAndTheTwelveBytes) {
    load(pattern);
    lcd_update();
    EXPECT_EQ(recorder->accesses(), frame_writes(0x0E, pattern));
    EXPECT_EQ(recorder->accesses().size(), 5u + 3u * 8u * 13u);
    EXPECT_EQ(image(), pattern);
}

TEST_F(LcdFramesAtPins, FrameOpensWithResetSelectAndAddressBit) {
    load(pattern);
    lcd_update();
    // Four reset writes of the idle byte, the LCD select, then the address byte's leading one.
    const uint8_t first[] = {0xF1, 0xF1, 0xF1, 0xF1, 0xE1, 0xA1, 0x81, 0xA1, 0xE1, 0xC1, 0xE1};
    ASSERT_GE(recorder->accesses().size(), std::size(first));
    for (std::size_t k = 0; k < std::size(first); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(recorder->accesses()[k].value, first[k]);
    }
    // The LCD select stays on after the frame, the clock is low and data holds bit 0 of byte 11.
    EXPECT_EQ(portval, 0x1E);
}

TEST_F(LcdFramesAtPins, ClearSendsZerosAndEmptiesTheImage) {
    load(pattern);
    lcd_clear();
    EXPECT_EQ(recorder->accesses(), frame_writes(0x0E, Image{}));
    EXPECT_EQ(image(), Image{});
}

TEST_F(LcdFramesAtPins, TestLightsEverythingWaitsAndBlanks) {
    load(pattern);
    lcd_test();
    Image all_on;
    all_on.fill(0xFF);
    std::vector<PortAccess> expected = frame_writes(0x0E, all_on);
    const std::vector<PortAccess> blank = frame_writes(0x5E, Image{});  // data still high from 0xFF
    expected.insert(expected.end(), blank.begin(), blank.end());
    EXPECT_EQ(recorder->accesses(), expected);
    EXPECT_EQ(recorder->now_ns(), 300'000'000u);
    EXPECT_EQ(image(), pattern);
}

// --- on the simulated board ---

// Passes everything to the simulated board and looks at its glass and clock when the program waits.
class WaitWatcher final : public pc::Link {
public:
    explicit WaitWatcher(std::unique_ptr<pc::SimLink> sim) : sim_(std::move(sim)) {}

    void out(uint16_t address, uint8_t value) override { sim_->out(address, value); }
    uint8_t in(uint16_t address) override { return sim_->in(address); }
    uint64_t now_ns() const override { return sim_->now_ns(); }
    void delay(unsigned ms) override {
        Wait wait{ms, sim_->board().lcd_memory(), sim_->now_ns(), 0};
        sim_->delay(ms);
        wait.after_ns = sim_->now_ns();
        waits.push_back(wait);
    }

    pc::SimLink& sim() { return *sim_; }

    struct Wait {
        unsigned ms;
        Image glass_during;
        uint64_t before_ns;
        uint64_t after_ns;
    };
    std::vector<Wait> waits;

private:
    std::unique_ptr<pc::SimLink> sim_;
};

class LcdFramesOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        auto link = std::make_unique<WaitWatcher>(
            std::make_unique<pc::SimLink>(base, pc::BoardClock::Mode::virtual_time));
        watcher = link.get();
        pc::install_link(std::move(link));
        start_lines();
    }
    void TearDown() override {
        EXPECT_EQ(board().protocol_violations(), 0u);
        EXPECT_FALSE(board().led_lit(sim::Led::active));
        EXPECT_FALSE(board().led_lit(sim::Led::reactive));
        pc::remove_link();
    }
    const sim::Board& board() { return watcher->sim().board(); }

    WaitWatcher* watcher = nullptr;
};

TEST_F(LcdFramesOnBoard, UpdateShowsTheImageOnTheGlass) {
    Image all_on;
    all_on.fill(0xFF);
    for (const Image& shown : {pattern, all_on, Image{}}) {
        load(shown);
        lcd_update();
        EXPECT_EQ(board().lcd_memory(), shown);
    }
}

TEST_F(LcdFramesOnBoard, ReadoutImageReachesTheGlass) {
    load(Image{});
    lcd_str_2_mem("12.345");
    lcd_mem_kwh(1);
    lcd_mem_ph(0);
    lcd_update();
    const Image expected = {0, 0, 0, 0, 0x06, 0xEB, 0xA7, 0x36, 0xB5, 0, 0x4B, 0};
    EXPECT_EQ(board().lcd_memory(), expected);
}

TEST_F(LcdFramesOnBoard, LampTestLightsEverySegmentFor300Milliseconds) {
    load(pattern);
    lcd_update();
    lcd_test();
    ASSERT_EQ(watcher->waits.size(), 1u);
    const WaitWatcher::Wait& wait = watcher->waits.front();
    Image all_on;
    all_on.fill(0xFF);
    EXPECT_EQ(wait.ms, 300u);
    EXPECT_EQ(wait.glass_during, all_on);
    EXPECT_EQ(wait.after_ns - wait.before_ns, 300'000'000u);
    EXPECT_EQ(board().lcd_memory(), Image{});
    EXPECT_EQ(image(), pattern);
}

TEST_F(LcdFramesOnBoard, ClearBlanksGlassAndImage) {
    load(pattern);
    lcd_update();
    ASSERT_EQ(board().lcd_memory(), pattern);
    lcd_clear();
    EXPECT_EQ(board().lcd_memory(), Image{});
    EXPECT_EQ(image(), Image{});
}

}  // namespace
