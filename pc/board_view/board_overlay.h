// The board drawn beside the text screen: the picture of the glass, the LEDs and (for the simulated
// board) its load and clock, taken afresh from the link each time the terminal view composes a frame.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "pc/board_view/board_sampler.h"
#include "pc/board_view/board_view.h"
#include "pc/console/overlay.h"
#include "pc/port/pin_monitor.h"
#include "pc/port/sim_link.h"

namespace pc {

class BoardOverlay final : public Overlay, private sim::Observer {
public:
    // Watches the board behind `link` (or `monitor`) for what changes its picture; both must outlive
    // the overlay.
    explicit BoardOverlay(SimLink& link);
    explicit BoardOverlay(PinMonitor& monitor);
    ~BoardOverlay() override;
    BoardOverlay(const BoardOverlay&) = delete;
    BoardOverlay& operator=(const BoardOverlay&) = delete;

    OverlaySize size() const override { return size_; }
    void draw(OverlayCanvas& canvas) const override;
    // A byte on the glass or an LED edge moves it, and with the simulated board every millisecond of
    // its clock, which the picture shows.
    uint64_t changes() const override;

    // The PC attribute each tone of the picture is drawn in.
    static uint8_t attribute_for(Tone tone);

private:
    void on_board_event(const sim::Event& event) override;

    sim::Board& board_;
    const SimLink* sim_ = nullptr;  // for the clock, with the simulated board
    std::function<BoardState(BoardSampler&)> take_;
    // Drawing moves the sampler on: each frame reports the flashes since the one before.
    mutable BoardSampler sampler_;
    OverlaySize size_;
    std::array<uint8_t, 12> glass_;  // the glass as last told
    uint64_t board_changes_ = 0;
};

}  // namespace pc
