// A metering IC with register values a test chooses pass by pass, for cases that need exact energy
// counts: the simulated board decodes the lines and takes its words from here. It also notes in
// which pass each LED flash began and ended.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/board.h"

namespace test {

class ScriptedIc final : private sim::RegisterSource, private sim::Observer {
public:
    using Registers = std::function<uint32_t(unsigned address, int pass)>;
    using PassNow = std::function<int()>;

    // Plays the metering IC of `board`, which must outlive this.
    ScriptedIc(sim::Board& board, Registers registers, PassNow pass_now);
    ScriptedIc(const ScriptedIc&) = delete;
    ScriptedIc& operator=(const ScriptedIc&) = delete;
    ~ScriptedIc();

    struct Flash {
        int lit_pass;
        int dark_pass;  // 0 while still lit
        friend bool operator==(const Flash&, const Flash&) = default;
    };
    const std::vector<Flash>& flashes(sim::Led led) const { return flashes_[index(led)]; }
    unsigned pulses(sim::Led led) const { return static_cast<unsigned>(flashes(led).size()); }

private:
    static size_t index(sim::Led led) { return led == sim::Led::active ? 0 : 1; }
    uint32_t register_word(unsigned address, uint64_t t_ns) override;
    void on_board_event(const sim::Event& event) override;

    sim::Board& board_;
    Registers registers_;
    PassNow pass_now_;
    std::vector<Flash> flashes_[2];
};

}  // namespace test
