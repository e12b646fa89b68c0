#include "tools/measurement.h"

#include <cmath>

namespace bench {

Measurement measure(const std::vector<PulseEdge>& edges, double ws_per_pulse) {
    Measurement m;
    m.pulses = edges.size();
    if (edges.size() < 2) return m;
    const PulseEdge& first = edges.front();
    const PulseEdge& last = edges.back();
    m.board_s = static_cast<double>(last.t_ns - first.t_ns) / 1e9;
    m.true_ws = std::fabs(last.true_ws - first.true_ws);
    m.pulse_ws = static_cast<double>(edges.size() - 1) * ws_per_pulse;
    if (m.true_ws > 0) m.error_pct = (m.pulse_ws - m.true_ws) / m.true_ws * 100.0;
    return m;
}

}  // namespace bench
