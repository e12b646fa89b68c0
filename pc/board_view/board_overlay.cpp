#include "pc/board_view/board_overlay.h"

namespace pc {

namespace {
OverlaySize size_of(bool simulated) {
    BoardState state;
    if (simulated) {
        state.load = BoardLoad{};
        state.clock_ns = 0;
    }
    const PictureSize size = board_picture_size(state);
    return {size.width, size.height};
}
}  // namespace

BoardOverlay::BoardOverlay(SimLink& link)
    : board_(link.board()), sim_(&link), take_([&link](BoardSampler& sampler) { return sampler.sample(link); }),
      size_(size_of(true)), glass_(board_.lcd_memory()) {
    board_.add_observer(*this);
}

BoardOverlay::BoardOverlay(PinMonitor& monitor)
    : board_(monitor.decoded()), take_([&monitor](BoardSampler& sampler) { return sampler.sample(monitor); }),
      size_(size_of(false)), glass_(board_.lcd_memory()) {
    board_.add_observer(*this);
}

BoardOverlay::~BoardOverlay() { board_.remove_observer(*this); }

uint64_t BoardOverlay::changes() const {
    return board_changes_ + (sim_ != nullptr ? sim_->now_ns() / 1'000'000u : 0);
}

void BoardOverlay::on_board_event(const sim::Event& event) {
    switch (event.kind) {
    case sim::Event::Kind::lcd_data:
        // The LCD readout sends the whole image at every refresh; only a byte that differs shows.
        if (event.address < glass_.size() && glass_[event.address] != event.value) {
            glass_[event.address] = static_cast<uint8_t>(event.value);
            ++board_changes_;
        }
        break;
    case sim::Event::Kind::led_on:
    case sim::Event::Kind::led_off: ++board_changes_; break;
    default: break;
    }
}

uint8_t BoardOverlay::attribute_for(Tone tone) {
    switch (tone) {
    case Tone::lit: return 0x0E;  // yellow, as a lit segment or LED stands out on the bench
    case Tone::dim: return 0x08;  // dark grey
    case Tone::normal: break;
    }
    return 0x07;
}

void BoardOverlay::draw(OverlayCanvas& canvas) const {
    const BoardPicture picture = render_board(take_(sampler_));
    for (int row = 0; row < picture.height(); row++) {
        for (int column = 0; column < picture.width(); column++) {
            const PictureCell& cell = picture.at(row, column);
            canvas.put(row, column, cell.glyph, attribute_for(cell.tone));
        }
    }
}

}  // namespace pc
