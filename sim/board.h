// The simulated metering module, seen from its printer-port pins: the metering IC, the LCD driver
// with its glass, and the two pulse LEDs. It sees only the byte on the data pins and drives only the
// status byte, and decodes both serial transfers from the line changes as the chips would.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

// One phase of the load on the board's terminals.
struct Phase {
    double volts = 230.0;      // RMS voltage
    double amps = 5.0;         // RMS current
    double angle_deg = 0.0;    // current behind voltage; above 90 degrees power flows backwards
    double hz = 50.0;          // line frequency
    double gain_error = 0.0;   // the phase's metering error as a fraction (0.01 reads 1 % high)
    bool connected = true;     // false: the phase is missing (no voltage, status bits set)
};

struct Scenario {
    std::array<Phase, 3> phases{};
    double v_nom = 230.0;                  // the board's rating: one energy count is
    double i_max = 10.0;                   //   v_nom * i_max / 320000 Ws
    double volt_counts_at_nominal = 700.0; // the voltage register at v_nom volts, before gain error
    bool wrong_sequence = false;           // the phases are connected in the wrong order
    enum class DataIn : uint8_t { normal, stuck_high, stuck_low } data_in = DataIn::normal;

    // The board and load the program simulates when nothing else is named.
    static Scenario built_in();
};

enum class Led : uint8_t { active, reactive };

class Board {
public:
    explicit Board(const Scenario& scenario = Scenario::built_in());

    // The pins, with the board's time in nanoseconds (it never goes backwards).
    void write_data(uint8_t pins, uint64_t t_ns);
    uint8_t read_status(uint64_t t_ns);

    // Changes the load from time t_ns on; the energy counted so far is kept.
    void set_scenario(const Scenario& scenario, uint64_t t_ns);
    const Scenario& scenario() const { return scenario_; }

    // What the metering IC's register at `address` (0..11) holds at time t_ns.
    uint32_t register_value(unsigned address, uint64_t t_ns) const;
    // The energy really delivered on a phase since the board started, in Ws, without gain error.
    double true_energy_ws(Led kind, unsigned phase, uint64_t t_ns) const;

    const std::array<uint8_t, 12>& lcd_memory() const { return lcd_; }
    bool led_lit(Led led) const;
    uint64_t led_pulses(Led led) const;  // how often the LED has been lit
    uint64_t protocol_violations() const { return violations_; }
    uint8_t data_pins() const { return pins_; }

private:
    struct Energy {
        double counts_at_mark;  // register counts (before wrap) at the time mark_ns
        double ws_at_mark;      // true energy at mark_ns
    };
    double count_rate(Led kind, unsigned phase) const;  // counts per second, signed
    double watts(Led kind, unsigned phase) const;
    void on_data_change(uint8_t old_pins, uint8_t pins, uint64_t t_ns);

    Scenario scenario_;
    uint64_t mark_ns_ = 0;
    std::array<std::array<Energy, 2>, 3> energy_{};

    uint8_t pins_ = 0xFF;
    // Metering IC shift state.
    enum class IcState : uint8_t { idle, command, shifting } ic_state_ = IcState::idle;
    unsigned ic_bits_ = 0;
    uint32_t ic_command_ = 0;
    unsigned ic_address_ = 0;
    uint32_t ic_shift_ = 0;
    bool data_out_one_ = false;  // what the IC drives on the data-in line
    // LCD driver shift state.
    unsigned lcd_bits_ = 0;
    uint8_t lcd_byte_ = 0;
    bool lcd_addressed_ = false;
    unsigned lcd_address_ = 0;
    std::array<uint8_t, 12> lcd_{};

    std::array<uint64_t, 2> led_pulses_{};
    uint64_t violations_ = 0;
};

}  // namespace sim
