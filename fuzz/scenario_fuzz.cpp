// Any text as a scenario file, then every register of the board it describes, read at times from
// the start to years of board time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/board.h"
#include "sim/scenario_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Scenario scenario;
    try {
        scenario = sim::parse_scenario(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml");
    } catch (const sim::ScenarioError&) {
        return 0;
    }
    sim::Board board(scenario);
    for (const uint64_t t_ns : {uint64_t{0}, uint64_t{1'000'000'000}, uint64_t{86'400'000'000'000},
                                uint64_t{100} * 365 * 86'400'000'000'000}) {
        for (unsigned address = 0; address < 12; address++) (void)board.register_value(address, t_ns);
        for (unsigned phase = 0; phase < 3; phase++) {
            (void)board.true_energy_ws(sim::Led::active, phase, t_ns);
            (void)board.true_energy_ws(sim::Led::reactive, phase, t_ns);
        }
    }
    return 0;
}
