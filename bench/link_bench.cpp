// The cost of the simulated link: one energy-pair read as the measurement loop makes it, through
// the simulated board in virtual time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "meter/PC_SPI.h"
#include "pc/port/port.h"
#include "pc/port/sim_link.h"

namespace {

void BM_EnergyPairRead(benchmark::State& state) {
    auto owned = std::make_unique<pc::SimLink>(pc::BoardClock::Mode::virtual_time);
    pc::SimLink* link = owned.get();
    pc::install_link(std::move(owned), 0x378);
    port = 0x378;
    portval = 0;
    spi_out(0x0E);
    spi_reset();
    const uint64_t start_ns = link->now_ns();

    uint32_t phase = 0;
    for (auto _ : state) {
        spi_reset();
        spi_cs();
        spi_start_read(static_cast<int16_t>(4 * phase));
        benchmark::DoNotOptimize(spi_read_register());
        benchmark::DoNotOptimize(spi_read_register());
        phase = phase == 2 ? 0 : phase + 1;
    }

    // Every access moves the board's clock by one bus cycle, so the clock counts them.
    const double accesses =
        static_cast<double>(link->now_ns() - start_ns) / link->clock().bus_cycle_ns();
    state.counters["accesses_per_read"] =
        benchmark::Counter(accesses / static_cast<double>(state.iterations()));
    state.counters["time_per_access"] =
        benchmark::Counter(accesses, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["violations"] = benchmark::Counter(static_cast<double>(link->board().protocol_violations()));
    pc::remove_link();
}
BENCHMARK(BM_EnergyPairRead);

}  // namespace
