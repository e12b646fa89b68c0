// The simulated metering module, seen from its printer-port pins: the metering IC, the LCD driver
// with its glass, and the two pulse LEDs. It sees only the byte on the data pins and drives only the
// status byte, and decodes both serial transfers from the line changes as the chips would.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/protocol.h"
#include "sim/wiring.h"

namespace sim {

// One phase of the load on the board's terminals.
struct Phase {
    double volts = 230.0;      // RMS voltage
    double amps = 5.0;         // RMS current
    double angle_deg = 0.0;    // current behind voltage; above 90 degrees power flows backwards
    double hz = 50.0;          // line frequency
    double gain_error = 0.0;   // the phase's metering error as a fraction (0.01 reads 1 % high)
    bool connected = true;     // false: the phase is missing (no voltage, status bits set)
    // The front end's errors, which the energy registers show and the true energy does not: the
    // measured power is (1 + gain_error) x the power at the angle plus phase_error_deg, plus the
    // offset and the noise; a measured power of a magnitude below creep_threshold_w counts nothing.
    double phase_error_deg = 0.0;      // the current channel lags the true current by this angle
    double active_offset_w = 0.0;      // added to the measured active power, with or without current
    double reactive_offset_var = 0.0;  // added to the measured reactive power
    double creep_threshold_w = 0.0;    // active and reactive each stand still below this magnitude
    double noise_pct = 0.0;            // standard deviation, per cent of the rating v_nom x i_max
    double noise_period_s = 0.1;       // a fresh noise draw every this many board seconds

    friend bool operator==(const Phase&, const Phase&) = default;
};

// What the metering IC's data line does.
enum class DataIn : uint8_t { normal, stuck_high, stuck_low };

struct Scenario;

// A change on the board at a board time: what it names changes, everything else stays.
struct TimelineEvent {
    struct PhaseChange {
        std::optional<double> volts;
        std::optional<double> amps;
        std::optional<double> angle_deg;
        std::optional<double> hz;
        std::optional<bool> connected;  // false: the phase is lost; true: it is back

        friend bool operator==(const PhaseChange&, const PhaseChange&) = default;
    };

    uint64_t at_ns = 0;
    std::array<PhaseChange, 3> phases{};
    std::optional<bool> wrong_sequence;  // the phase sequence swapped, or restored
    std::optional<DataIn> data_in;       // the data line stuck, or freed

    void apply(Scenario& scenario) const;

    friend bool operator==(const TimelineEvent&, const TimelineEvent&) = default;
};

struct Scenario {
    using DataIn = sim::DataIn;

    std::array<Phase, 3> phases{};
    double v_nom = 230.0;                  // the board's rating: one energy count is
    double i_max = 10.0;                   //   v_nom * i_max / 320000 Ws
    double volt_counts_at_nominal = 700.0; // the voltage register at v_nom volts, before gain error
    bool wrong_sequence = false;           // the phases are connected in the wrong order
    DataIn data_in = DataIn::normal;
    uint64_t seed = 1;                     // of the front end's noise: the same seed, the same registers
    // Changes the board makes at their board times, in order of time, from the time it starts.
    std::vector<TimelineEvent> timeline;

    // The board and load the program simulates when nothing else is named.
    static Scenario built_in();

    friend bool operator==(const Scenario&, const Scenario&) = default;
};

// A seed of its own for each of many boards made from one seed (the bench's points, by their
// place), within the values a scenario file's seed takes.
uint64_t seed_for(uint64_t seed, uint64_t place);

enum class Led : uint8_t { active, reactive };

// What the chips make of the lines, as it happens, each at the board's time.
struct Event {
    enum class Kind : uint8_t {
        read_command,        // the metering IC took a read command for `address`
        register_word,       // it shifted out all 24 bits of register `address`, `value`
        lcd_address,         // the LCD driver took the address byte `value` (display address `address`)
        lcd_data,            // it took the data byte `value` into display address `address`
        led_on,              // `led` lit
        led_off,             // `led` went dark
        protocol_violation,  // the lines did what no chip accepts (`violation` says what)
    };
    enum class Violation : uint8_t {
        none,
        select_at_pulse,        // a clock pulse with both selects or none
        change_during_pulse,    // data or a select changed during a pulse or with one of its edges
        command_without_ones,   // a read command without its two leading ones
        command_cut_short,      // a release before the command's ninth bit
        no_such_register,       // a read command for an address beyond 11
        lcd_without_address,    // an LCD transfer whose first byte lacks bit 7
        lcd_past_end,           // a data byte past display address 11
        lcd_byte_cut_short,     // a release in the middle of an LCD byte
    };

    Kind kind;
    uint64_t t_ns;
    unsigned address = 0;
    uint32_t value = 0;
    Led led = Led::active;
    Violation violation = Violation::none;

    friend bool operator==(const Event&, const Event&) = default;
};

// Told every event of the boards it watches. Events are rare next to line changes (one per command,
// word, byte or LED edge), so an observer costs the bit-level decoding nothing.
class Observer {
public:
    virtual void on_board_event(const Event& event) = 0;

protected:
    ~Observer() = default;
};

// What the metering IC's registers hold, when a test chooses it instead of the load.
class RegisterSource {
public:
    virtual uint32_t register_word(unsigned address, uint64_t t_ns) = 0;

protected:
    ~RegisterSource() = default;
};

// How the chips take the lines: every bit is taken at a clock pulse's leading edge, with exactly one
// chip selected. The metering IC latches a register when its 24-bit group starts and puts each bit
// on the data-in line at the pulse's leading edge, where it stays until the next pulse; after
// register 11 it goes on with register 0. An energy register is the count integrated since the
// board started, floored and taken modulo 2^24. Counted as protocol violations: a clock pulse with
// both selects or none; data or a select changing during a pulse or together with one of its
// edges; a read command without its two leading ones, one cut short by a release, or one for an
// address beyond 11 (it reads 0); an LCD transfer whose first byte lacks bit 7, a byte past display
// address 11, or a byte cut short by a release. Each is told to the observers as it happens, with
// what the chips took.
class Board {
public:
    // The status byte while the metering IC drives no one bit: the unused inputs float high, and
    // BUSY (bit 7) reads inverted. A one bit of data clears bit 5.
    static constexpr uint8_t status_idle = drive(Line::data_in, false, floating_status);
    static constexpr uint8_t status_data_in = mask(Line::data_in);
    // The data pins before the program's first write, as its start-up byte leaves them too: both
    // selects, clock and data released, the LEDs dark, the spare line low and the trigger high.
    static constexpr uint8_t pins_at_rest =
        drive(Line::spare, true, drive(Line::led_active, false, drive(Line::led_reactive, false, all_pins_high)));

    explicit Board(const Scenario& scenario = Scenario::built_in());

    // The pins at the board's time `t_ns` (it never goes backwards): the timeline's events due by
    // then take place first.
    void write_pins_at(uint8_t pins, uint64_t t_ns) {
        catch_up(t_ns);
        write_pins_caught_up(pins, [t_ns] { return t_ns; });
    }
    uint8_t status_at(uint64_t t_ns) {
        catch_up(t_ns);
        return status();
    }
    // The pins, for a caller that keeps the timeline's events caught up itself (catch_up, at
    // next_event_ns), with `now()` giving the board time, asked only when a change needs it.
    template <typename Now>
    void write_pins_caught_up(uint8_t pins, Now now) {
        if (!write_pins_quickly(pins)) [[unlikely]] write_pins_decoded(pins, now());
    }
    // The same in two steps, for a caller whose every access comes here (the simulated link): the
    // short way, inline, takes the clock moving alone and data set up between pulses, most of the
    // traffic, and says false, with the board left as it was, for any other change; that change
    // then goes to write_pins_decoded, out of line.
    bool write_pins_quickly(uint8_t pins) {
        const auto changed = static_cast<uint8_t>(pins ^ pins_);
        if (changed == mask(Line::clock)) [[likely]] {
            // A leading edge that only puts a word's next bit on the line or takes a command's
            // next bit, or a release.
            if (active(Line::clock, pins)) {
                if (ic_quick_edges_ != 0) [[likely]] {
                    --ic_quick_edges_;
                } else if (ic_quick_command_edges_ != 0) {
                    const bool bit = active(Line::data_out, pins);
                    // A zero among the leading ones is a violation, which the long way tells.
                    if (!bit && ic_quick_command_edges_ > command_bits - 1 - command_lead_bits) return false;
                    --ic_quick_command_edges_;
                    ic_command_ = (ic_command_ << 1) | (bit ? 1u : 0u);
                } else {
                    return false;
                }
            }
        } else if (changed != 0 && (changed != mask(Line::data_out) || active(Line::clock, pins))) {
            return false;
        }
        pins_ = pins;
        return true;
    }
    void write_pins_decoded(uint8_t pins, uint64_t t_ns);
    uint8_t status() const { return status_by_bit_[(data_out_ >> ic_quick_edges_) & 1u]; }

    // Changes the load from time t_ns on; the energy counted so far is kept. The timeline stays
    // the one the board was built with.
    void set_scenario(const Scenario& scenario, uint64_t t_ns);
    // Makes the timeline's changes due up to t_ns, each at its own time. Every pin access does
    // this first; call it before reading registers or true energy at a time no access reached.
    void catch_up(uint64_t t_ns) {
        if (t_ns >= next_event_ns_) apply_due_events(t_ns);
    }
    // The time of the timeline's next change; UINT64_MAX when none is left.
    uint64_t next_event_ns() const { return next_event_ns_; }
    // How many of the timeline's events have taken place.
    size_t timeline_events_applied() const { return next_event_; }
    // The load as it stands now; its timeline is kept apart (see next_event_ns).
    const Scenario& scenario() const { return scenario_; }

    // What the metering IC's register at `address` (0..11) holds at time t_ns, which must not lie
    // before the last set_scenario. Addresses beyond 11 hold 0.
    uint32_t register_value(unsigned address, uint64_t t_ns) const;
    // The energy really delivered on a phase since the board started, in Ws, without the front
    // end's errors.
    double true_energy_ws(Led kind, unsigned phase, uint64_t t_ns) const;

    const std::array<uint8_t, lcd_bytes>& lcd_memory() const { return lcd_; }
    bool led_lit(Led led) const;
    uint64_t led_pulses(Led led) const;  // how often the LED has been lit
    uint64_t protocol_violations() const { return violations_; }
    uint8_t data_pins() const { return static_cast<uint8_t>(pins_); }

    // Observers are told every event from now on, in the order they were added; an observer must be
    // removed before it goes away. Watching a board does not change it.
    void add_observer(Observer& observer) const;
    void remove_observer(Observer& observer) const;
    // The metering IC answers from `source` (not owned) instead of the load; nullptr: the load again.
    void use_registers(RegisterSource* source) { source_ = source; }

private:
    // Per phase and kind of energy (index 0 active, 1 reactive).
    struct Energy {
        double counts_at_mark = 0;   // register counts (before wrap) at mark_ns_
        double ws_at_mark = 0;       // true energy at mark_ns_
        double counts_per_s = 0;     // as measured, without noise: errors and creep threshold, signed
        double watts = 0;            // true power, signed
        double measured_w = 0;       // as measured, before noise and creep threshold
        // With noise: the counts integrated up to noise_ns, a time no earlier than mark_ns_, and
        // the rate from there to the end of its noise period. Reads come in time order, so each
        // period is drawn and summed once.
        mutable uint64_t noise_ns = 0;
        mutable uint64_t noise_end_ns = 0;  // 0: the rate is still to be drawn
        mutable double noise_counts = 0;
        mutable double noise_counts_per_s = 0;
    };
    // The phase's noise, when it has any.
    struct Noise {
        double sigma_w = 0;          // 0: none
        double threshold_w = 0;
        double counts_per_w = 0;
        uint64_t period_ns = 1;
    };
    void derive_registers();
    void move_mark(uint64_t t_ns);
    double counts_at(unsigned phase, unsigned kind, uint64_t t_ns) const;
    double noisy_counts(unsigned phase, unsigned kind, uint64_t t_ns) const;
    void advance_noise(unsigned phase, unsigned kind, uint64_t t_ns) const;
    void apply_due_events(uint64_t t_ns);
    void settle_quick_edges();
    void on_other_change(uint8_t old_pins, uint64_t t_ns);
    void on_line_change(uint8_t old_pins, uint64_t t_ns);
    void on_any_clock_edge(uint64_t t_ns);
    void ic_clock(bool bit, uint64_t t_ns);
    void lcd_clock(bool bit, uint64_t t_ns);
    void ic_release(uint64_t t_ns);
    void lcd_release(uint64_t t_ns);
    // Tells the observers, if there are any: the one place that asks.
    void tell(const Event& event) const {
        if (!observers_.empty()) emit(event);
    }
    // Out of line and cold: with no observer it is never called, and the chips' decoding stays
    // free of the event's frame.
    [[gnu::cold, gnu::noinline]] void emit(const Event& event) const;
    void violation(Event::Violation what, uint64_t t_ns);

    Scenario scenario_;
    std::vector<TimelineEvent> timeline_;
    size_t next_event_ = 0;
    uint64_t next_event_ns_ = UINT64_MAX;
    uint64_t mark_ns_ = 0;
    std::array<std::array<Energy, 2>, 3> energy_{};
    std::array<Noise, 3> noise_{};
    std::array<uint32_t, 3> volt_reg_{};
    std::array<uint32_t, 3> freq_reg_{};

    // The line state the program's accesses write and read, held in words rather than bytes: a
    // byte stored through the board could be any byte of the program's (its portval), which the
    // compiler would then load again after every line change.
    uint32_t pins_ = pins_at_rest;

    // Metering IC: the command comes in MSB first; then 24-bit groups shift out, one per register.
    enum class IcState : uint8_t { idle, command, rejected, shifting } ic_state_ = IcState::idle;
    unsigned ic_bits_ = 0;      // command bits taken, or bits of the current group shifted out
    uint32_t ic_command_ = 0;
    unsigned ic_address_ = 0;   // the register of the current or next group
    uint32_t ic_shift_ = 0;     // the latched register word, sent from bit 23 down
    // Leading edges to come that only put the word's next bit on the line: the IC is selected
    // alone, past the word's first bit and before its last, and ic_bits_ counts these edges as
    // taken already. Any other line change settles them first.
    uint32_t ic_quick_edges_ = 0;
    // The same for a read command: leading edges to come that only take the command's next bit
    // into ic_command_, from the select (the IC selected alone) up to the last bit; a zero among the
    // two leading ones is left to the long way, which tells it.
    uint32_t ic_quick_command_edges_ = 0;
    // The bit the IC drives on data-in (1: it pulls the line low) is bit ic_quick_edges_ of this,
    // so that a quick edge only counts down: the word's bits still to go, or the one bit.
    uint32_t data_out_ = 0;
    // The status byte for each bit the IC drives, with the load's faults.
    std::array<uint8_t, 2> status_by_bit_{};

    // LCD driver: an address byte with bit 7 set, then data bytes to successive addresses.
    enum class LcdState : uint8_t { idle, address, data, rejected } lcd_state_ = LcdState::idle;
    unsigned lcd_bits_ = 0;
    uint8_t lcd_byte_ = 0;
    unsigned lcd_address_ = 0;
    std::array<uint8_t, lcd_bytes> lcd_{};

    std::array<uint64_t, 2> led_pulses_{};
    uint64_t violations_ = 0;
    mutable std::vector<Observer*> observers_;
    RegisterSource* source_ = nullptr;
};

}  // namespace sim
