#include "pc/port/port.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "pc/port/board_port.h"

namespace pc {

namespace {
// Stands in while no link is installed, so that an access says what went wrong instead of
// following a null pointer.
[[noreturn]] void fail() { throw std::logic_error("printer-port access with no link installed"); }

class NoLink final : public Link {
public:
    void write_data(uint8_t) override { fail(); }
    uint8_t read_data() override { fail(); }
    uint8_t read_status() override { fail(); }
    void write_control(uint8_t) override { fail(); }
    uint8_t read_control() override { fail(); }
};

NoLink no_link;

// The link the meter's host (pc/meter_host.h) or a test installed; the host takes it down.
std::unique_ptr<Link> owned;
// The simulated board's link at the end of the installed chain, if it ends at one.
SimLink* board = nullptr;
}  // namespace

namespace detail {
// No 16-bit address is this.
constexpr uint32_t no_address = 0x10000;

Port port{&no_link, nullptr, no_address, no_address, 0, 0};

namespace {
// An address that is none of the three reaches no link: a write is lost, a read gives 0xFF.
void stray_access() {
    if (port.link == &no_link) fail();
    port.stray++;
}
}  // namespace

// Data writes and status reads, nearly every access a link in front of the board (the recorder)
// takes, are asked for first.
void write_register(uint16_t address, uint8_t value) {
    const auto offset = static_cast<uint16_t>(address - port.base);
    if (offset == 0) [[likely]] return port.link->write_data(value);
    switch (offset) {
    case 1:  // the status register takes no write
        if (port.link == &no_link) fail();
        return;
    case 2: return port.link->write_control(value);
    default: return stray_access();
    }
}

uint8_t read_register(uint16_t address) {
    const auto offset = static_cast<uint16_t>(address - port.base);
    if (offset == 1) [[likely]] return port.link->read_status();
    switch (offset) {
    case 0: return port.link->read_data();
    case 2: return port.link->read_control();
    default: stray_access(); return 0xFF;
    }
}
}  // namespace detail

namespace {
// Points the port at `to`, and the short way at the simulated board when `to` is it.
void direct_port_to(Link& to) {
    detail::Port& port = detail::port;
    port.link = &to;
    port.sim = board != nullptr && &to == static_cast<Link*>(board) ? board : nullptr;
    port.sim_data = port.sim != nullptr ? port.base : detail::no_address;
    port.sim_status = port.sim != nullptr ? static_cast<uint16_t>(port.base + 1u) : detail::no_address;
}
}  // namespace

void Link::delay(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t Link::now_ns() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void install_link(std::unique_ptr<Link> link, uint16_t base, SimLink* simulated) {
    direct_port_to(no_link);
    owned = std::move(link);
    board = owned ? simulated : nullptr;
    detail::port.base = base;
    detail::port.stray = 0;
    direct_port_to(owned ? *owned : no_link);
}

void install_link(std::unique_ptr<SimLink> link, uint16_t base) {
    SimLink* simulated = link.get();
    install_link(std::unique_ptr<Link>(std::move(link)), base, simulated);
}

std::unique_ptr<Link> remove_link() {
    direct_port_to(no_link);
    board = nullptr;
    return std::move(owned);
}

void bypass(const Link& front, Link& behind) {
    if (detail::port.link != &front) return;
    direct_port_to(behind);
}

Link* link() { return owned.get(); }

const Link* reached_link() { return owned ? detail::port.link : nullptr; }

uint64_t stray_accesses() { return detail::port.stray; }

void outportb(uint16_t address, uint8_t value) { detail::write_register(address, value); }

uint8_t inportb(uint16_t address) { return detail::read_register(address); }

}  // namespace pc
