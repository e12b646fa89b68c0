#include "pc/port/port.h"

#include <chrono>
#include <stdexcept>
#include <thread>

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

// The link the program's owner (pc/program.h) or a test installed; the owner takes it down.
std::unique_ptr<Link> owned;
}  // namespace

namespace detail {
Port port{&no_link, nullptr, 0, 0};

void status_write() {
    if (port.link == &no_link) fail();
}

void stray_access() {
    if (port.link == &no_link) fail();
    port.stray++;
}
}  // namespace detail

void Link::delay(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t Link::now_ns() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void install_link(std::unique_ptr<Link> link, uint16_t base) {
    owned = std::move(link);
    detail::port = {owned ? owned.get() : &no_link, dynamic_cast<SimLink*>(owned.get()), base, 0};
}

std::unique_ptr<Link> remove_link() {
    detail::port.link = &no_link;
    detail::port.sim = nullptr;
    return std::move(owned);
}

void bypass(const Link& front, Link& behind) {
    if (owned.get() != &front) return;
    detail::port.link = &behind;
    detail::port.sim = dynamic_cast<SimLink*>(&behind);
}

Link* link() { return owned.get(); }

}  // namespace pc
