// The terminal view's cost per frame: an unchanged screen (every keyboard poll that finds a frame
// due), and a refresh of the live screen's value fields, with the bytes each frame sends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "pc/console/terminal_painter.h"
#include "pc/console/terminfo.h"
#include "pc/console/text_screen.h"

namespace {

pc::TerminalPainter xterm_painter() { return pc::TerminalPainter(pc::load_terminfo("xterm-256color", -1), true); }

void BM_PaintUnchanged(benchmark::State& state) {
    pc::TerminalPainter painter = xterm_painter();
    pc::TextScreen screen;
    std::string out;
    painter.paint(screen, nullptr, out);
    for (auto _ : state) {
        out.clear();
        painter.paint(screen, nullptr, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(out.size()));
}
BENCHMARK(BM_PaintUnchanged);

// Six value fields of the live screen change their last digits, as a refresh with moving values does.
void BM_PaintValueFields(benchmark::State& state) {
    pc::TerminalPainter painter = xterm_painter();
    pc::TextScreen screen;
    std::string out;
    painter.paint(screen, nullptr, out);
    size_t bytes = 0;
    unsigned n = 0;
    for (auto _ : state) {
        ++n;
        for (const int column : {0, 20, 40}) {
            char field[16];
            std::snprintf(field, sizeof field, "Volt :%9u", 230 + n % 3);
            for (int i = 0; field[i] != '\0'; ++i) screen.at(21, column + i).ch = static_cast<uint8_t>(field[i]);
            std::snprintf(field, sizeof field, "Freq :%5u.00", 50 + n % 2);
            for (int i = 0; field[i] != '\0'; ++i) screen.at(19, column + i).ch = static_cast<uint8_t>(field[i]);
        }
        out.clear();
        painter.paint(screen, nullptr, out);
        bytes += out.size();
    }
    state.counters["bytes_per_frame"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PaintValueFields);

}  // namespace
