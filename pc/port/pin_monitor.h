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
    explicit PinMonitor(std::unique_ptr<Link> inner) : inner_(std::move(inner)) {}

    void write_data(uint8_t value) override {
        inner_->write_data(value);
        decoder_.write_data(value, inner_->now_ns());
    }
    uint8_t read_data() override { return inner_->read_data(); }
    uint8_t read_status() override { return inner_->read_status(); }
    void write_control(uint8_t value) override { inner_->write_control(value); }
    uint8_t read_control() override { return inner_->read_control(); }
    void delay(unsigned ms) override { inner_->delay(ms); }
    uint64_t now_ns() const override { return inner_->now_ns(); }
    void waiting() override { inner_->waiting(); }

    // The decoder: its LCD memory, LED states, pulse counts and protocol violations are those of the
    // lines as driven, and it tells its observers what the chips take. Its metering IC answers no
    // one; the status the program reads is the real one.
    sim::Board& decoded() { return decoder_; }
    const sim::Board& decoded() const { return decoder_; }
    Link* inner() const { return inner_.get(); }

private:
    std::unique_ptr<Link> inner_;
    sim::Board decoder_;
};

}  // namespace pc
