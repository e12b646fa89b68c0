#include "pc/link_select.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pc/scenario_file.h"
#include "pc/sim_link.h"

namespace pc {

namespace {
[[noreturn]] void refuse(const std::string& line) {
    std::fprintf(stderr, "4417mtr: %s\n", line.c_str());
    std::exit(2);
}
}  // namespace

std::unique_ptr<Link> make_link_from_settings(uint16_t base, uint16_t portnum) {
    (void)portnum;
    const char* setting = std::getenv("MTR_LINK");
    const std::string link = setting ? setting : "sim";
    if (link == "sim" || link.empty()) {
        sim::Scenario scenario = sim::Scenario::built_in();
        if (const char* file = std::getenv("MTR_SIM"); file != nullptr && *file != '\0') {
            try {
                scenario = load_scenario(file);
            } catch (const ScenarioError& e) {
                refuse(std::string("MTR_SIM: ") + e.what() + " (mend the file, or unset MTR_SIM for the built-in board)");
            }
        }
        return std::make_unique<SimLink>(base, BoardClock::Mode::paced, scenario);
    }
    refuse("MTR_LINK=" + link + " is not a link this program knows; use MTR_LINK=sim (the simulated board)");
}

void open_port(uint16_t base, uint16_t portnum) {
    if (link() != nullptr) return;
    install_link(make_link_from_settings(base, portnum));
}

}  // namespace pc
