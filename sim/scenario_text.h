// What a scenario file's text must keep to before the TOML parser sees it. The parser recurses on
// nesting and has faults of its own reachable from odd characters; no scenario needs either, so
// the text is held to plain ASCII lines of sensible length and shallow nesting, and anything else
// gets the one-line message every bad scenario gets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

constexpr std::size_t scenario_max_bytes = std::size_t{1} << 20;  // 1 MiB
constexpr std::size_t scenario_max_line = 4096;                   // characters
constexpr int scenario_max_depth = 16;  // tables, arrays and the parts of dotted keys, together

// Throws ScenarioError naming the file, the line and the column of the first thing beyond those
// limits: a byte outside printable ASCII, tab and line ends; a long line; deep nesting.
void check_scenario_text(std::string_view document, const std::string& source_name);

// A short, printable piece of `text` for a message: control and non-ASCII bytes (NUL included)
// as \xNN, and anything beyond the first `max` characters cut to "...".
std::string brief_quote(std::string_view text, std::size_t max = 32);

}  // namespace sim
