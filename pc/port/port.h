// The PC printer port as the program sees it: outportb/inportb on I/O addresses, reaching the one
// link installed at start-up (the simulated board, Linux ppdev, direct port I/O, or a test's recorder).
#pragma once

#include <cstdint>
#include <memory>

namespace pc {

// What stands behind the printer port's three registers (data at base, status at base + 1,
// control at base + 2).
class Link {
public:
    virtual ~Link() = default;
    virtual void out(uint16_t address, uint8_t value) = 0;
    virtual uint8_t in(uint16_t address) = 0;
    // A millisecond wait as the board sees it: real links sleep, the simulated board advances its clock.
    virtual void delay(unsigned ms);
    // The time base of this link, in nanoseconds: the board's clock in simulation, else the wall clock.
    virtual uint64_t now_ns() const;
};

namespace detail {
extern Link* installed_link;
}

// Installs the link every later port access reaches; the previous one is destroyed.
void install_link(std::unique_ptr<Link> link);
// Takes the installed link out again (its owner may inspect it); nullptr when none is installed.
std::unique_ptr<Link> remove_link();
Link* link();

inline void outportb(uint16_t address, uint8_t value) { detail::installed_link->out(address, value); }
inline uint8_t inportb(uint16_t address) { return detail::installed_link->in(address); }

}  // namespace pc
