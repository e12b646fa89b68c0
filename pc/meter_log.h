// The program's log (the MTR_LOG setting): one CSV row each time the live screen is refreshed, with
// the time, the volts and hertz as shown, the pulses counted at the LED pins, the totals as shown,
// and the energy those pulses stand for at the meter's pulse rate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "pc/csv_file.h"
#include "pc/port/link_result.h"
#include "pc/port/port.h"

namespace pc {

// Passes every access through, and counts each lighting of the two LEDs on the data pins.
class LogLink final : public Link {
public:
    LogLink(std::unique_ptr<Link> inner, CsvFile file, bool board_time);
    ~LogLink() override;

    void write_data(uint8_t value) override;
    uint8_t read_data() override { return inner_->read_data(); }
    uint8_t read_status() override { return inner_->read_status(); }
    void write_control(uint8_t value) override { inner_->write_control(value); }
    uint8_t read_control() override { return inner_->read_control(); }
    void delay(unsigned ms) override { inner_->delay(ms); }
    uint64_t now_ns() const override { return inner_->now_ns(); }
    void waiting() override { inner_->waiting(); }

    void write_row(const float volts[3], const float hz[3], double active_total, double reactive_total,
                   double pulse_rate);

private:
    std::unique_ptr<Link> inner_;
    CsvFile file_;
    bool board_time_;
    bool failed_ = false;
    uint64_t start_ns_;
    uint8_t pins_;
    std::array<uint64_t, 2> pulses_{};  // active, reactive
};

// Puts the log of MTR_LOG=path in front of `inner`; a file that cannot be created is refused.
LinkResult open_log_link(std::unique_ptr<Link> inner, const std::string& path, bool board_time);

// One row, when a log is open (called from the live screen's refresh).
void log_step(const float volts[3], const float hz[3], double active_total, double reactive_total,
              double pulse_rate);

}  // namespace pc
