// Watches the printer-port lines of a real board: a link that passes every access through to the
// port and decodes the bytes written to the data pins the way the simulated board's chips do, so the
// picture of the board beside the screen shows the glass and LEDs the program is driving.
#pragma once

#include <cstdint>
#include <memory>

#include "pc/port/port.h"
#include "sim/board.h"

namespace pc {

class PinMonitor final : public Link {
public:
    PinMonitor(uint16_t base, std::unique_ptr<Link> inner);

    void out(uint16_t address, uint8_t value) override;
    uint8_t in(uint16_t address) override { return inner_->in(address); }
    void delay(unsigned ms) override { inner_->delay(ms); }
    uint64_t now_ns() const override { return inner_->now_ns(); }

    // The decoder: its LCD memory, LED states, pulse counts and protocol violations are those of the
    // lines as driven. Its metering IC answers no one; the status the program reads is the real one.
    const sim::Board& decoded() const { return decoder_; }
    Link* inner() const { return inner_.get(); }

private:
    uint16_t base_;
    std::unique_ptr<Link> inner_;
    sim::Board decoder_;
};

}  // namespace pc
