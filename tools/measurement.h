// How a bench measures a meter from its pulse output: the reference energy between the first and
// the last counted pulse edge against the energy those pulses stand for, so the count's
// quantisation does not enter.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace bench {

// A pulse's leading edge at the board's pins, with the reference: the board's true energy on the
// measured phases at that instant (signed; it runs down when power flows backwards).
struct PulseEdge {
    uint64_t t_ns = 0;
    double true_ws = 0;
};

struct Measurement {
    uint64_t pulses = 0;     // edges counted
    double board_s = 0;      // first to last edge
    double true_ws = 0;      // reference energy in that time, as a magnitude
    double pulse_ws = 0;     // (pulses - 1) times the energy of one pulse
    // (pulse - true) / true in per cent; none below two pulses or without reference energy.
    std::optional<double> error_pct;

    friend bool operator==(const Measurement&, const Measurement&) = default;
};

Measurement measure(const std::vector<PulseEdge>& edges, double ws_per_pulse);

}  // namespace bench
