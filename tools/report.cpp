#include "tools/report.h"

#include <cmath>

namespace bench {

namespace {

std::string fixed(double x, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

std::string phase_text(const TestPoint& p) { return p.phase == 0 ? "all" : std::to_string(p.phase); }

std::string error_text(const PointResult& r) { return r.m.error_pct ? fixed(*r.m.error_pct, 3) : "-"; }

// Wh for active energy, varh for reactive.
std::string energy_unit(const TestPoint& p) { return p.energy == Energy::active ? "Wh" : "varh"; }

}  // namespace

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::pass: return "pass";
    case Verdict::fail: return "FAIL";
    case Verdict::fault: return "FAULT";
    case Verdict::none: return "-";
    }
    return "";
}

Judgement judge(const TestPoint& point, const PointResult& r, std::optional<double> limit_pct) {
    Judgement j;
    const std::optional<double> limit = point.limit_pct ? point.limit_pct : limit_pct;
    switch (point.test) {
    case Test::starting: {
        const double allowed = r.pulse_period_s * (1.0 + point.margin_pct / 100.0);
        j.limit = "pulse within " + fixed(allowed, 1) + " s";
        if (r.m.pulses < r.wanted) {
            j.verdict = Verdict::fail;
            j.note = std::to_string(r.m.pulses) + " of " + std::to_string(r.wanted) + " pulses within the time";
        } else if (r.first_pulse_s > allowed || r.longest_gap_s > allowed) {
            j.verdict = Verdict::fail;
            j.note = "a pulse took " + fixed(std::max(r.first_pulse_s, r.longest_gap_s), 1) + " s";
        } else {
            j.verdict = Verdict::pass;
        }
        break;
    }
    case Test::no_load:
        j.limit = "at most 1 pulse";
        j.verdict = r.m.pulses <= 1 ? Verdict::pass : Verdict::fail;
        if (r.m.pulses > 1) j.note = "the meter creeps";
        break;
    case Test::accuracy:
    case Test::constant:
    case Test::reverse:
        if (limit) j.limit = fixed(*limit, 3);
        if (point.test == Test::reverse && !r.total_grew) {
            j.verdict = Verdict::fail;
            j.note = "the total did not grow";
        } else if (!r.m.error_pct) {
            j.verdict = Verdict::fail;
            j.note = "fewer than two pulses: no error can be measured";
        } else if (limit) {
            j.verdict = std::fabs(*r.m.error_pct) <= *limit ? Verdict::pass : Verdict::fail;
        }
        break;
    }
    if (!r.fault.empty()) {
        j.verdict = Verdict::fault;
        j.note = r.fault;
    }
    return j;
}

void print_table(std::FILE* out, const std::vector<ReportRow>& rows) {
    std::fprintf(out, "%-8s %-9s %-8s %-5s %-18s %-11s %7s %10s %12s %12s %9s  %-8s %s\n", "run", "test", "energy",
                 "phase", "load", "pf", "pulses", "board s", "true energy", "pulse energy", "error %", "limit", "verdict");
    for (const ReportRow& row : rows) {
        const TestPoint& p = row.point;
        const PointResult& r = row.result;
        const std::string unit = energy_unit(p);
        std::fprintf(out, "%-8s %-9s %-8s %-5s %-18s %-11s %7llu %10.1f %12s %12s %9s  %-8s %s%s%s\n", row.run.c_str(),
                     test_name(p.test), energy_name(p.energy), phase_text(p).c_str(), p.load_text().c_str(),
                     p.factor_text().c_str(), static_cast<unsigned long long>(r.m.pulses), r.m.board_s,
                     (fixed(r.m.true_ws / 3600.0, 3) + " " + unit).c_str(),
                     (fixed(r.m.pulse_ws / 3600.0, 3) + " " + unit).c_str(), error_text(r).c_str(),
                     row.judgement.limit.empty() ? "-" : row.judgement.limit.c_str(),
                     verdict_name(row.judgement.verdict), row.judgement.note.empty() ? "" : ": ",
                     row.judgement.note.c_str());
    }
}

std::vector<std::string> csv_header() {
    return {"run",     "test",       "energy", "phase",     "load",       "power factor", "pulses",
            "board_s", "true_energy", "pulse_energy", "unit", "error_pct", "limit", "verdict", "note"};
}

std::vector<std::string> csv_row(const ReportRow& row) {
    const TestPoint& p = row.point;
    const PointResult& r = row.result;
    return {row.run,
            test_name(p.test),
            energy_name(p.energy),
            phase_text(p),
            p.load_text(),
            p.factor_text(),
            std::to_string(r.m.pulses),
            fixed(r.m.board_s, 6),
            fixed(r.m.true_ws / 3600.0, 6),
            fixed(r.m.pulse_ws / 3600.0, 6),
            energy_unit(p),
            error_text(r),
            row.judgement.limit,
            verdict_name(row.judgement.verdict),
            row.judgement.note};
}

}  // namespace bench
