// The printer port by direct x86 port I/O (inb/outb) on its three registers, as the DOS program did it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pc/port/link_result.h"
#include "pc/port/port.h"
#include "pc/port/system_calls.h"

namespace pc {

#if PC_HAS_PORT_IO
// The program addresses the port at `base` (0x378 for port 1); the registers really sit at
// `hardware_base`, which differs for a PCI or PCIe card.
class IoLink final : public Link {
public:
    IoLink(SystemCalls& os, uint16_t base, uint16_t hardware_base)
        : os_(os), base_(base), hardware_base_(hardware_base) {}

    // Only the port's own registers are touched (data and control written, status read); any other
    // address lies outside the right the program took and is ignored.
    void out(uint16_t address, uint8_t value) override;
    uint8_t in(uint16_t address) override;

private:
    SystemCalls& os_;
    uint16_t base_;
    uint16_t hardware_base_;
};
#endif

// Takes the right to the registers at `hardware_base`, + 1 and + 2 (ioperm for ports below 0x400,
// iopl(3) above them, where PCI and PCIe cards sit, at addresses such as 0x3010 or 0xD100), then gives
// up root before anything else happens, and connects the program's port at `base` to them. Refused on
// machines without x86 port I/O.
LinkResult open_io_link(uint16_t base, uint16_t hardware_base, SystemCalls& os);

// The address of MTR_LINK=io:ADDR, hexadecimal as lspci shows it ("0x" optional), with room for all
// three registers below 0x10000.
std::optional<uint16_t> parse_io_address(std::string_view text);

}  // namespace pc
