#include "pc/port/port.h"

#include <chrono>
#include <thread>


namespace pc {

namespace detail {
Link* installed_link = nullptr;
}

namespace {
// The link the program's owner (pc/program.h) or a test installed; the owner takes it down.
std::unique_ptr<Link> owned;
}  // namespace

void Link::delay(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t Link::now_ns() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void install_link(std::unique_ptr<Link> link) {
    owned = std::move(link);
    detail::installed_link = owned.get();
}

std::unique_ptr<Link> remove_link() {
    detail::installed_link = nullptr;
    return std::move(owned);
}

Link* link() { return detail::installed_link; }

}  // namespace pc
