// The board beside the screen as the terminal view gets it: which links have a picture, and the
// picture drawn into the view's canvas in PC attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "meter/PC_LCD.h"
#include "meter/PC_SPI.h"
#include "pc/board_view/board_overlay.h"
#include "pc/port/pin_monitor.h"
#include "pc/port/recording_link.h"
#include "pc/port/sim_link.h"
#include "pc/port/trace_link.h"

namespace {

// The cells an overlay draws, kept as the view would put them on the terminal.
class Canvas final : public pc::OverlayCanvas {
public:
    void put(int row, int column, char32_t ch, uint8_t attribute) override { cells[{row, column}] = {ch, attribute}; }
    std::u32string row(int r, int width) const {
        std::u32string text;
        for (int c = 0; c < width; c++) {
            auto it = cells.find({r, c});
            text += it == cells.end() ? U'?' : it->second.first;
        }
        return text;
    }
    std::map<std::pair<int, int>, std::pair<char32_t, uint8_t>> cells;
};

// Sends the image of "12.345" with the kWh and phase 1 icons through whatever link is installed.
void send_readout() {
    port = 0x378;
    std::memset(disp, 0, sizeof disp);
    lcd_str_2_mem("12.345");
    lcd_mem_kwh(1);
    lcd_mem_ph(0);
    lcd_update();
}

pc::BoardState readout_state() {
    pc::BoardState state;
    std::memcpy(state.lcd.data(), disp, state.lcd.size());
    return state;
}

void expect_readout_drawn(const pc::Overlay& overlay, bool with_load) {
    Canvas canvas;
    overlay.draw(canvas);
    pc::BoardState state = readout_state();
    if (with_load) {
        state.load = pc::BoardLoad{};
        state.clock_ns = 0;
    }
    const pc::BoardPicture expected = pc::render_board(state);
    EXPECT_EQ(overlay.size().columns, expected.width());
    EXPECT_EQ(overlay.size().rows, expected.height());
    // The glass: frame, icons, three rows of digits, units.
    for (int r = 0; r < 7; r++) EXPECT_EQ(canvas.row(r, expected.width()), expected.row_text(r)) << r;
    for (const auto& [where, cell] : canvas.cells) {
        const pc::Tone tone = expected.at(where.first, where.second).tone;
        if (where.first < 7) {
            EXPECT_EQ(cell.second, pc::BoardOverlay::attribute_for(tone));
        }
    }
}

TEST(BoardOverlay, SimulatedBoardWithItsLoadAndClock) {
    auto link = std::make_unique<pc::SimLink>(0x378, pc::BoardClock::Mode::virtual_time);
    const pc::SimLink& sim = *link;
    pc::install_link(std::move(link));
    send_readout();
    const std::unique_ptr<pc::Overlay> overlay = pc::board_overlay_for(sim);
    ASSERT_NE(overlay, nullptr);
    expect_readout_drawn(*overlay, true);
    pc::remove_link();
}

TEST(BoardOverlay, RealPortWatchedThroughItsPins) {
    auto monitor = std::make_unique<pc::PinMonitor>(0x378, std::make_unique<pc::RecordingLink>());
    const pc::Link& watched = *monitor;
    pc::install_link(std::move(monitor));
    send_readout();
    const std::unique_ptr<pc::Overlay> overlay = pc::board_overlay_for(watched);
    ASSERT_NE(overlay, nullptr);
    expect_readout_drawn(*overlay, false);
    pc::remove_link();
}

TEST(BoardOverlay, LooksThroughTheTraceRecorder) {
    const std::string path = (std::filesystem::temp_directory_path() / "4417mtr-overlay-trace.vcd").string();
    pc::LinkResult traced = pc::open_trace_link(
        std::make_unique<pc::SimLink>(0x378, pc::BoardClock::Mode::virtual_time), 0x378, path, 1 << 20);
    ASSERT_NE(traced.link, nullptr) << traced.error;
    const pc::Link& link = *traced.link;
    pc::install_link(std::move(traced.link));
    send_readout();
    const std::unique_ptr<pc::Overlay> overlay = pc::board_overlay_for(link);
    ASSERT_NE(overlay, nullptr);
    expect_readout_drawn(*overlay, true);
    pc::remove_link();
    std::filesystem::remove(path);
}

TEST(BoardOverlay, NoPictureWithoutABoardToWatch) {
    pc::RecordingLink bare;
    EXPECT_EQ(pc::board_overlay_for(bare), nullptr);
}

TEST(BoardOverlay, TonesInPcAttributes) {
    EXPECT_EQ(pc::BoardOverlay::attribute_for(pc::Tone::lit), 0x0E);
    EXPECT_EQ(pc::BoardOverlay::attribute_for(pc::Tone::dim), 0x08);
    EXPECT_EQ(pc::BoardOverlay::attribute_for(pc::Tone::normal), 0x07);
}

}  // namespace
