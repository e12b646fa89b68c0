#include "pc/link_select.h"

#include <cstdio>
#include <cstdlib>
#include <string>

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
        return std::make_unique<SimLink>(base, BoardClock::Mode::paced);
    }
    refuse("MTR_LINK=" + link + " is not a link this program knows; use MTR_LINK=sim (the simulated board)");
}

void open_port(uint16_t base, uint16_t portnum) {
    if (link() != nullptr) return;
    install_link(make_link_from_settings(base, portnum));
}

}  // namespace pc
