// The bench's report: a verdict per point, a table for the terminal and CSV rows.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pc/csv_file.h"
#include "tools/point_run.h"

namespace bench {

enum class Verdict { pass, fail, fault, none };
const char* verdict_name(Verdict verdict);

struct Judgement {
    Verdict verdict = Verdict::none;
    std::string limit;  // the limit as the report states it
    std::string note;   // why a point failed or was disturbed
};

// Accuracy, meter constant and reverse flow against the point's limit (else `limit_pct`; none:
// no verdict); starting current against the pulse period plus the point's margin; no load: at
// most one pulse; reverse flow also needs a total that grew. A disturbed point is a fault.
Judgement judge(const TestPoint& point, const PointResult& result, std::optional<double> limit_pct);

struct ReportRow {
    std::string run;  // "measured", or "before" and "after" a calibration
    TestPoint point;
    PointResult result;
    Judgement judgement;
};

void print_table(std::FILE* out, const std::vector<ReportRow>& rows);
std::vector<std::string> csv_header();
std::vector<std::string> csv_row(const ReportRow& row);

}  // namespace bench
