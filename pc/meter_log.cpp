#include "pc/meter_log.h"

#include <cstdio>

#include "sim/board.h"
#include "sim/wiring.h"

namespace pc {

namespace {
// The one log open, written by log_step.
LogLink* open_log = nullptr;

std::string fixed(double x, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}
}  // namespace

LogLink::LogLink(std::unique_ptr<Link> inner, CsvFile file, bool board_time)
    : inner_(std::move(inner)), file_(std::move(file)), board_time_(board_time),
      start_ns_(inner_->now_ns()), pins_(sim::Board::pins_at_rest) {
    file_.row({board_time_ ? "board_s" : "wall_s", "volts_1", "volts_2", "volts_3", "hz_1", "hz_2", "hz_3",
               "active_pulses", "reactive_pulses", "active_total", "reactive_total", "kwh_from_pulses",
               "kvarh_from_pulses"});
    open_log = this;
}

LogLink::~LogLink() {
    if (open_log == this) open_log = nullptr;
    file_.close();
}

void LogLink::write_data(uint8_t value) {
    inner_->write_data(value);
    const uint8_t before = pins_;
    pins_ = value;
    if (before == value) return;
    for (const auto& [line, i] : {std::pair{sim::Line::led_active, 0}, std::pair{sim::Line::led_reactive, 1}}) {
        if (sim::active(line, value) && !sim::active(line, before)) pulses_[static_cast<size_t>(i)]++;
    }
}

void LogLink::write_row(const float volts[3], const float hz[3], double active_total, double reactive_total,
                        double pulse_rate) {
    if (failed_) return;
    const double seconds = static_cast<double>(now_ns() - start_ns_) / 1e9;
    const double per_pulse = pulse_rate > 0 ? 1.0 / pulse_rate : 0.0;
    // Volts and hertz to the digits the screen shows them with.
    failed_ = !file_.row({fixed(seconds, 3), fixed(volts[0], 0), fixed(volts[1], 0), fixed(volts[2], 0),
                          fixed(hz[0], 2), fixed(hz[1], 2), fixed(hz[2], 2), std::to_string(pulses_[0]),
                          std::to_string(pulses_[1]), fixed(active_total, 3), fixed(reactive_total, 3),
                          fixed(static_cast<double>(pulses_[0]) * per_pulse, 6),
                          fixed(static_cast<double>(pulses_[1]) * per_pulse, 6)});
}

LinkResult open_log_link(std::unique_ptr<Link> inner, const std::string& path, bool board_time) {
    CsvFile file;
    if (!file.open(path)) return LinkResult::failed("MTR_LOG: " + file.error() + " (name a file that can be written)");
    return LinkResult::made(std::make_unique<LogLink>(std::move(inner), std::move(file), board_time));
}

void log_step(const float volts[3], const float hz[3], double active_total, double reactive_total,
              double pulse_rate) {
    if (open_log) open_log->write_row(volts, hz, active_total, reactive_total, pulse_rate);
}

}  // namespace pc
