#include "pc/port/link_select.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pc/board_view/board_overlay.h"
#include "pc/console/console_backend.h"
#include "pc/port/io_link.h"
#include "pc/port/pin_monitor.h"
#include "pc/port/ppdev_link.h"
#include "sim/scenario_file.h"
#include "pc/port/sim_link.h"
#include "pc/port/trace_link.h"

namespace pc {

namespace {
[[noreturn]] void refuse(const std::string& line) {
    std::fprintf(stderr, "4417mtr: %s\n", line.c_str());
    std::exit(2);
}

// MTR_LINK=ppdev[:DEVICE] or io[:ADDR].
LinkResult open_real_link(const std::string& setting, uint16_t base, uint16_t portnum, SystemCalls& os) {
    if (setting == "ppdev") return open_ppdev_link(ppdev_device_for(portnum), base, os);
    if (setting.starts_with("ppdev:") && setting.size() > 6) return open_ppdev_link(setting.substr(6), base, os);
    if (setting == "io") return open_io_link(base, base, os);
    if (setting.starts_with("io:")) {
        if (const auto address = parse_io_address(std::string_view(setting).substr(3))) {
            return open_io_link(base, *address, os);
        }
        return LinkResult::failed("MTR_LINK=" + setting + " does not name a port address; give the card's base "
                                  "address in hexadecimal, as lspci -v shows it (for example MTR_LINK=io:0xD100)");
    }
    return LinkResult::failed("MTR_LINK=" + setting + " is not a link this program knows; use sim (the simulated "
                              "board), ppdev or ppdev:/dev/parportN (Linux's parallel-port device), or io or "
                              "io:0xADDR (direct port I/O)");
}

std::unique_ptr<Link> make_bare_link(uint16_t base, uint16_t portnum, SystemCalls& os) {
    const char* setting = std::getenv("MTR_LINK");
    const std::string link = setting ? setting : "sim";
    if (link == "sim" || link.empty()) {
        sim::Scenario scenario = sim::Scenario::built_in();
        if (const char* file = std::getenv("MTR_SIM"); file != nullptr && *file != '\0') {
            try {
                scenario = sim::load_scenario(file);
            } catch (const sim::ScenarioError& e) {
                refuse(std::string("MTR_SIM: ") + e.what() + " (mend the file, or unset MTR_SIM for the built-in board)");
            }
        }
        // MTR_SIM_SPEED: board time N times faster than the wall clock, or (max) as fast as it goes.
        BoardClock::Mode mode = BoardClock::Mode::paced;
        double speed = 1.0;
        if (const char* text = std::getenv("MTR_SIM_SPEED"); text != nullptr && *text != '\0') {
            const std::string speed_setting = text;
            char* end = nullptr;
            speed = std::strtod(text, &end);
            if (speed_setting == "max") {
                mode = BoardClock::Mode::virtual_time;
                speed = 1.0;
            } else if (end == text || *end != '\0' || !(speed > 0) || speed > 1e6) {
                refuse("MTR_SIM_SPEED=" + speed_setting + " is not a speed; give how many times faster than the wall "
                       "clock the simulated board runs (for example 60), or max");
            }
        }
        return std::make_unique<SimLink>(base, mode, scenario, speed);
    }
    LinkResult real = open_real_link(link, base, portnum, os);
    if (!real.link) refuse(real.error);
    // Watched through its pins, a real board gets its picture beside the screen too.
    return std::make_unique<PinMonitor>(base, std::move(real.link));
}
}  // namespace

std::unique_ptr<Link> make_link_from_settings(uint16_t base, uint16_t portnum) {
    return make_link_from_settings(base, portnum, os_port());
}

std::unique_ptr<Link> make_link_from_settings(uint16_t base, uint16_t portnum, SystemCalls& os) {
    const char* trace = std::getenv("MTR_TRACE");
    const bool traced_port = trace != nullptr && *trace != '\0';
    uint64_t limit = default_trace_limit;
    if (const char* setting = std::getenv("MTR_TRACE_LIMIT"); traced_port && setting != nullptr && *setting != '\0') {
        const auto parsed = parse_trace_limit(setting);
        if (!parsed) {
            refuse(std::string("MTR_TRACE_LIMIT=") + setting + " is not a size; give bytes, or a number with K, M "
                   "or G, of at least 4K (for example 512M)");
        }
        limit = *parsed;
    }
    // The port before the file: a real port gives up root before the trace is created.
    std::unique_ptr<Link> link = make_bare_link(base, portnum, os);
    if (!traced_port) return link;
    LinkResult traced = open_trace_link(std::move(link), base, trace, limit);
    if (!traced.link) refuse(traced.error);
    return std::move(traced.link);
}

void open_port(uint16_t base, uint16_t portnum) {
    if (link() != nullptr) return;
    install_link(make_link_from_settings(base, portnum));
    set_overlay(board_overlay_for(*link()));
}

}  // namespace pc
