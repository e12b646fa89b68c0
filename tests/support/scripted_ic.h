// A metering IC played from the pins with register values a test chooses pass by pass, for cases
// that need exact energy counts. It also follows the two LED lines.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "pc/port/port.h"
#include "sim/board.h"

namespace test {

class ScriptedIc final : public pc::Link {
public:
    using Registers = std::function<uint32_t(unsigned address, int pass)>;
    using PassNow = std::function<int()>;

    ScriptedIc(uint16_t base, Registers registers, PassNow pass_now)
        : base_(base), registers_(std::move(registers)), pass_now_(std::move(pass_now)) {}

    void out(uint16_t address, uint8_t value) override;
    uint8_t in(uint16_t address) override;
    void delay(unsigned ms) override { now_ns_ += ms * 1'000'000ull; }
    uint64_t now_ns() const override { return now_ns_; }

    struct Flash {
        int lit_pass;
        int dark_pass;  // 0 while still lit
        friend bool operator==(const Flash&, const Flash&) = default;
    };
    const std::vector<Flash>& flashes(sim::Led led) const { return flashes_[index(led)]; }
    unsigned pulses(sim::Led led) const { return static_cast<unsigned>(flashes(led).size()); }

private:
    static size_t index(sim::Led led) { return led == sim::Led::active ? 0 : 1; }
    void latch();

    uint16_t base_;
    Registers registers_;
    PassNow pass_now_;
    uint64_t now_ns_ = 0;
    uint8_t shadow_ = 0;
    unsigned command_bits_ = 0;
    uint32_t command_ = 0;
    unsigned address_ = 0;
    uint32_t value_ = 0;
    int next_bit_ = 23;
    bool bit_out_ = false;
    bool lit_[2] = {false, false};
    std::vector<Flash> flashes_[2];
};

}  // namespace test
