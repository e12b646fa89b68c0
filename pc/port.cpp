#include "pc/port.h"

#include <chrono>
#include <thread>


namespace pc {

namespace detail {
Link* installed_link = nullptr;
}

namespace {
std::unique_ptr<Link>& owned_link() {
    static std::unique_ptr<Link> link;
    return link;
}
}  // namespace

void Link::delay(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t Link::now_ns() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void install_link(std::unique_ptr<Link> link) {
    owned_link() = std::move(link);
    detail::installed_link = owned_link().get();
}

std::unique_ptr<Link> remove_link() {
    detail::installed_link = nullptr;
    return std::move(owned_link());
}

Link* link() { return detail::installed_link; }

}  // namespace pc
