#include "sim/board.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

// The board's lines on the data pins, from its wiring.
constexpr uint8_t pin_led_reactive = mask(Line::led_reactive);
constexpr uint8_t pin_led_active = mask(Line::led_active);
constexpr uint8_t pin_lcd_select = mask(Line::lcd_select);
constexpr uint8_t pin_clock = mask(Line::clock);
constexpr uint8_t pin_data = mask(Line::data_out);
constexpr uint8_t pin_ic_select = mask(Line::ic_select);
constexpr uint8_t pins_serial = pin_lcd_select | pin_clock | pin_data | pin_ic_select;

constexpr double counts_modulo = double{word_mask} + 1;  // the energy registers wrap at 2^24
constexpr uint32_t register_mask = word_mask;

// One energy count is v_nom * i_max / 320000 Ws.
constexpr double ws_per_count_divisor = 320000.0;
// Status bits in phase 1's frequency register.
constexpr uint32_t any_missing = 1u << any_missing_bit;
constexpr uint32_t wrong_sequence = 1u << wrong_sequence_bit;

static_assert(msb_first && data_out_taken_at == Edge::leading && data_in_sampled_at == Edge::trailing,
              "the chips below take bits most significant first, at a pulse's leading edge");

double seconds_between(uint64_t from_ns, uint64_t to_ns)
{
    return static_cast<double>(static_cast<int64_t>(to_ns - from_ns)) / 1e9;
}

// A value as a register of `max` counts holds it. A NaN (from a load no scenario file accepts,
// built in code) never reaches the conversion to an integer: it reads 0.
uint32_t to_register(double x, double max)
{
    if (std::isnan(x)) return 0;
    return static_cast<uint32_t>(std::clamp(x, 0.0, max));
}

// A count that ran up or down from 0, as the 24-bit register shows it.
uint32_t wrap_24(double counts)
{
    if (!std::isfinite(counts)) return 0;  // no count to wrap
    const double floored = std::floor(counts);
    // Exact in 64 bits; the low 24 bits of the two's complement are the count modulo 2^24.
    if (std::fabs(floored) < 0x1p62) return static_cast<uint32_t>(static_cast<int64_t>(floored)) & register_mask;
    double wrapped = std::fmod(floored, counts_modulo);
    if (wrapped < 0) wrapped += counts_modulo;
    return static_cast<uint32_t>(wrapped) & register_mask;
}

// What the metering IC counts of a measured power: nothing below its no-load threshold.
double gated(double watts, double threshold_w)
{
    return std::fabs(watts) < threshold_w ? 0.0 : watts;
}

// SplitMix64's finaliser: a counter-based generator, so that a noise period's draw depends only on
// the seed, the channel and the period's number, never on how often the registers were read.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// A standard normal draw (Box-Muller) for noise period `period` of channel `channel`.
double normal_draw(uint64_t seed, unsigned channel, uint64_t period)
{
    const uint64_t a = mix(mix(seed ^ mix(channel)) ^ period);
    const uint64_t b = mix(a);
    const double u1 = (static_cast<double>(a >> 11) + 0.5) * 0x1p-53;  // in (0, 1)
    const double u2 = static_cast<double>(b >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// The mean of gated(X) for X normal with mean `mean_w` and deviation `sigma_w`: E[X] less the part
// of X within the threshold, E[X; |X| < t] = mean (Phi(b) - Phi(a)) - sigma (phi(b) - phi(a)).
double mean_gated(double mean_w, double sigma_w, double threshold_w)
{
    if (threshold_w <= 0) return mean_w;
    const double a = (-threshold_w - mean_w) / sigma_w;
    const double b = (threshold_w - mean_w) / sigma_w;
    auto cdf = [](double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); };
    auto pdf = [](double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi); };
    return mean_w - (mean_w * (cdf(b) - cdf(a)) - sigma_w * (pdf(b) - pdf(a)));
}

// Beyond this many noise periods between two reads, the periods in between count at the noise's
// mean instead of one by one (a day between reads at 1 ms periods would take seconds).
constexpr uint64_t noise_periods_summed = uint64_t{1} << 20;

}  // namespace

uint64_t seed_for(uint64_t seed, uint64_t place)
{
    return mix(mix(seed) ^ mix(~place)) & INT64_MAX;
}

Scenario Scenario::built_in()
{
    // A small workshop on a 230 V supply: different loads on each phase, all drawing some
    // reactive power, and a board whose three channels are each a little off.
    Scenario s;
    s.phases[0] = {.volts = 230.4, .amps = 6.2, .angle_deg = 25.0, .hz = 50.0, .gain_error = 0.008, .connected = true};
    s.phases[1] = {.volts = 229.1, .amps = 4.5, .angle_deg = 37.0, .hz = 50.0, .gain_error = -0.012, .connected = true};
    s.phases[2] = {.volts = 231.2, .amps = 8.1, .angle_deg = 18.0, .hz = 50.0, .gain_error = 0.005, .connected = true};
    return s;
}

void TimelineEvent::apply(Scenario& scenario) const {
    for (size_t p = 0; p < phases.size(); p++) {
        const PhaseChange& change = phases[p];
        Phase& phase = scenario.phases[p];
        if (change.volts) phase.volts = *change.volts;
        if (change.amps) phase.amps = *change.amps;
        if (change.angle_deg) phase.angle_deg = *change.angle_deg;
        if (change.hz) phase.hz = *change.hz;
        if (change.connected) phase.connected = *change.connected;
    }
    if (wrong_sequence) scenario.wrong_sequence = *wrong_sequence;
    if (data_in) scenario.data_in = *data_in;
}

Board::Board(const Scenario& scenario) : scenario_(scenario), timeline_(std::move(scenario_.timeline))
{
    scenario_.timeline.clear();
    if (!timeline_.empty()) next_event_ns_ = timeline_.front().at_ns;
    derive_registers();
}

void Board::apply_due_events(uint64_t t_ns)
{
    // Each event changes the load in place: many events at one time cost one step each.
    while (next_event_ < timeline_.size() && timeline_[next_event_].at_ns <= t_ns) {
        const TimelineEvent& event = timeline_[next_event_];
        move_mark(std::max(event.at_ns, mark_ns_));
        event.apply(scenario_);
        derive_registers();
        next_event_++;
    }
    next_event_ns_ = next_event_ < timeline_.size() ? timeline_[next_event_].at_ns : UINT64_MAX;
}

void Board::derive_registers()
{
    // Counts per second are formed as watts * 320000 / (v_nom * i_max), divided last, so that a
    // load of whole watts on a round rating gives whole counts.
    const double rating_va = scenario_.v_nom * scenario_.i_max;
    uint32_t status = scenario_.wrong_sequence ? wrong_sequence : 0;
    for (unsigned p = 0; p < 3; p++) {
        const Phase& ph = scenario_.phases[p];
        const double gain = 1.0 + ph.gain_error;
        const double va = ph.connected ? ph.volts * ph.amps : 0.0;
        const double angle = ph.angle_deg * std::numbers::pi / 180.0;
        energy_[p][0].watts = va * std::cos(angle);
        energy_[p][1].watts = va * std::sin(angle);
        // The current channel's phase error shifts the angle both energies are measured at.
        const double shifted = (ph.angle_deg + ph.phase_error_deg) * std::numbers::pi / 180.0;
        energy_[p][0].measured_w = va * std::cos(shifted) * gain + ph.active_offset_w;
        energy_[p][1].measured_w = va * std::sin(shifted) * gain + ph.reactive_offset_var;
        for (Energy& e : energy_[p]) {
            e.counts_per_s =
                rating_va > 0 ? gated(e.measured_w, ph.creep_threshold_w) * ws_per_count_divisor / rating_va : 0.0;
        }
        Noise& noise = noise_[p];
        noise.sigma_w = rating_va > 0 ? ph.noise_pct / 100.0 * rating_va : 0.0;
        noise.threshold_w = ph.creep_threshold_w;
        noise.counts_per_w = rating_va > 0 ? ws_per_count_divisor / rating_va : 0.0;
        noise.period_ns = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(std::clamp(ph.noise_period_s, 1e-3, 10.0) * 1e9)));

        double volts = 0.0;
        if (ph.connected && scenario_.v_nom > 0) {
            volts = scenario_.volt_counts_at_nominal * ph.volts / scenario_.v_nom * gain;
        }
        volt_reg_[p] = to_register(std::round(volts), register_mask);

        double period = 0.0;
        if (ph.connected && ph.hz > 0) period = std::trunc(period_count_hz / ph.hz);
        freq_reg_[p] = to_register(period, period_count_mask);

        if (!ph.connected) status |= (1u << (missing_phase_bit + p)) | any_missing;
    }
    freq_reg_[0] |= status;

    // A stuck data-in line reads the same whatever the IC sends.
    const bool stuck = scenario_.data_in != Scenario::DataIn::normal;
    const bool stuck_one = scenario_.data_in == Scenario::DataIn::stuck_low;
    status_by_bit_[0] = drive(Line::data_in, stuck ? stuck_one : false, status_idle);
    status_by_bit_[1] = drive(Line::data_in, stuck ? stuck_one : true, status_idle);
}

void Board::set_scenario(const Scenario& scenario, uint64_t t_ns)
{
    move_mark(t_ns);
    scenario_ = scenario;
    scenario_.timeline.clear();
    derive_registers();
}

void Board::move_mark(uint64_t t_ns)
{
    const double dt = seconds_between(mark_ns_, t_ns);
    for (unsigned p = 0; p < 3; p++) {
        for (unsigned k = 0; k < 2; k++) {
            Energy& e = energy_[p][k];
            e.counts_at_mark = counts_at(p, k, t_ns);
            e.ws_at_mark += e.watts * dt;
            e.noise_ns = t_ns;
            e.noise_end_ns = 0;
            e.noise_counts = e.counts_at_mark;
        }
    }
    mark_ns_ = t_ns;
}

double Board::counts_at(unsigned phase, unsigned kind, uint64_t t_ns) const
{
    const Energy& e = energy_[phase][kind];
    if (noise_[phase].sigma_w > 0) return noisy_counts(phase, kind, t_ns);
    return e.counts_at_mark + e.counts_per_s * seconds_between(mark_ns_, t_ns);
}

// The noise is constant over each noise period of board time (counted from 0) and drawn afresh
// for the next; the counts are the sum over the periods, each measured power gated on its own.
double Board::noisy_counts(unsigned phase, unsigned kind, uint64_t t_ns) const
{
    const Energy& e = energy_[phase][kind];
    if (t_ns <= mark_ns_) return e.counts_at_mark;
    if (t_ns < e.noise_ns) {
        e.noise_ns = mark_ns_;
        e.noise_counts = e.counts_at_mark;
        e.noise_end_ns = 0;
    }
    if (t_ns >= e.noise_end_ns) advance_noise(phase, kind, t_ns);
    return e.noise_counts + e.noise_counts_per_s * seconds_between(e.noise_ns, t_ns);
}

// Sums the noise periods from noise_ns up to the one that holds t_ns, and draws that one's rate.
void Board::advance_noise(unsigned phase, unsigned kind, uint64_t t_ns) const
{
    const Energy& e = energy_[phase][kind];
    const Noise& n = noise_[phase];
    const unsigned channel = phase * 2 + kind;
    auto counts_per_s = [&](uint64_t period) {
        return gated(e.measured_w + n.sigma_w * normal_draw(scenario_.seed, channel, period), n.threshold_w) *
               n.counts_per_w;
    };
    uint64_t period = e.noise_ns / n.period_ns;
    const uint64_t last = t_ns / n.period_ns;
    if (e.noise_end_ns == 0) e.noise_counts_per_s = counts_per_s(period);
    if (last > period) {
        uint64_t next_ns = (period + 1) * n.period_ns;
        e.noise_counts += e.noise_counts_per_s * seconds_between(e.noise_ns, next_ns);
        e.noise_ns = next_ns;
        period++;
        if (last - period > noise_periods_summed) {
            // The long gap at the mean, up to the start of the last period.
            const uint64_t last_ns = last * n.period_ns;
            e.noise_counts += mean_gated(e.measured_w, n.sigma_w, n.threshold_w) * n.counts_per_w *
                              seconds_between(e.noise_ns, last_ns);
            e.noise_ns = last_ns;
            period = last;
        }
        for (; period < last; period++) {
            next_ns = (period + 1) * n.period_ns;
            e.noise_counts += counts_per_s(period) * seconds_between(e.noise_ns, next_ns);
            e.noise_ns = next_ns;
        }
        e.noise_counts_per_s = counts_per_s(last);
    }
    e.noise_end_ns = (last + 1) * n.period_ns;
}

uint32_t Board::register_value(unsigned address, uint64_t t_ns) const
{
    if (address >= register_count) return 0;
    const unsigned phase = phase_of(address);
    const Quantity k = quantity_of(address);
    if (k == Quantity::voltage) return volt_reg_[phase];
    if (k == Quantity::frequency) return freq_reg_[phase];
    return wrap_24(counts_at(phase, k == Quantity::active_energy ? 0 : 1, t_ns));
}

double Board::true_energy_ws(Led kind, unsigned phase, uint64_t t_ns) const
{
    const Energy& e = energy_.at(phase)[kind == Led::active ? 0 : 1];
    return e.ws_at_mark + e.watts * seconds_between(mark_ns_, t_ns);
}

void Board::add_observer(Observer& observer) const { observers_.push_back(&observer); }

void Board::remove_observer(Observer& observer) const { std::erase(observers_, &observer); }

void Board::emit(const Event& event) const
{
    for (Observer* observer : observers_) observer->on_board_event(event);
}

void Board::violation(Event::Violation what, uint64_t t_ns)
{
    violations_++;
    tell({.kind = Event::Kind::protocol_violation, .t_ns = t_ns, .violation = what});
}

bool Board::led_lit(Led led) const
{
    return active(led == Led::active ? Line::led_active : Line::led_reactive, data_pins());
}

uint64_t Board::led_pulses(Led led) const { return led_pulses_[led == Led::active ? 0 : 1]; }

void Board::write_pins_decoded(uint8_t pins, uint64_t t_ns)
{
    const uint8_t old_pins = data_pins();
    pins_ = pins;
    // A clock edge alone here is a leading edge past the word's quick bits.
    if (static_cast<uint8_t>(pins ^ old_pins) == mask(Line::clock)) return on_any_clock_edge(t_ns);
    on_other_change(old_pins, t_ns);
}

void Board::settle_quick_edges()
{
    data_out_ = (data_out_ >> ic_quick_edges_) & 1u;
    ic_bits_ -= ic_quick_edges_ + ic_quick_command_edges_;
    ic_quick_edges_ = 0;
    ic_quick_command_edges_ = 0;
}

void Board::on_other_change(uint8_t old_pins, uint64_t t_ns)
{
    settle_quick_edges();
    const uint8_t pins = data_pins();
    if ((pins ^ old_pins) & (pin_led_active | pin_led_reactive)) {
        for (const Led led : {Led::active, Led::reactive}) {
            const Line line = led == Led::active ? Line::led_active : Line::led_reactive;
            const bool lit = active(line, pins);
            if (lit == active(line, old_pins)) continue;
            if (lit) led_pulses_[led == Led::active ? 0 : 1]++;
            tell({.kind = lit ? Event::Kind::led_on : Event::Kind::led_off, .t_ns = t_ns, .led = led});
        }
    }
    if ((pins ^ old_pins) & pins_serial) on_line_change(old_pins, t_ns);
}

void Board::on_line_change(uint8_t old_pins, uint64_t t_ns)
{
    const uint8_t changed = old_pins ^ data_pins();
    const bool clock_was_active = active(Line::clock, old_pins);
    const bool clock_active = active(Line::clock, data_pins());
    // Data and selects must stand still from one line change before a pulse until after it.
    if ((changed & (pin_data | pin_ic_select | pin_lcd_select)) && (clock_was_active || clock_active)) {
        violation(Event::Violation::change_during_pulse, t_ns);
    }
    if (changed & pin_ic_select) {
        if (!active(Line::ic_select, data_pins())) {
            ic_release(t_ns);
        } else {
            ic_state_ = IcState::command;
            ic_command_ = 0;
            // The command's bits up to its last go in by the short way (write_pins_quickly), when
            // the IC is selected alone.
            if (!active(Line::lcd_select, data_pins())) {
                ic_quick_command_edges_ = command_bits - 1;
                ic_bits_ = command_bits - 1;
            } else {
                ic_bits_ = 0;
            }
        }
    }
    if (changed & pin_lcd_select) {
        if (!active(Line::lcd_select, data_pins())) {
            lcd_release(t_ns);
        } else {
            lcd_state_ = LcdState::address;
            lcd_bits_ = 0;
        }
    }
    if (clock_active && !clock_was_active) on_any_clock_edge(t_ns);
}

void Board::on_any_clock_edge(uint64_t t_ns)
{
    const bool ic_selected = active(Line::ic_select, data_pins());
    const bool lcd_selected = active(Line::lcd_select, data_pins());
    if (ic_selected == lcd_selected) {
        violation(Event::Violation::select_at_pulse, t_ns);
        return;
    }
    const bool bit = active(Line::data_out, data_pins());
    if (ic_selected) {
        ic_clock(bit, t_ns);
    } else {
        lcd_clock(bit, t_ns);
    }
}

void Board::ic_clock(bool bit, uint64_t t_ns)
{
    switch (ic_state_) {
    case IcState::command:
        settle_quick_edges();  // a zero among the leading ones, or a select and a pulse at once
        ic_command_ = (ic_command_ << 1) | (bit ? 1u : 0u);
        ic_bits_++;
        if (ic_bits_ <= command_lead_bits && !bit) {
            violation(Event::Violation::command_without_ones, t_ns);  // the IC ignores the rest
            ic_state_ = IcState::rejected;
        } else if (ic_bits_ == command_bits) {
            ic_address_ = ic_command_ & address_mask;
            ic_state_ = IcState::shifting;
            ic_bits_ = 0;
            tell({.kind = Event::Kind::read_command, .t_ns = t_ns, .address = ic_address_});
            if (ic_address_ >= register_count) violation(Event::Violation::no_such_register, t_ns);
        }
        return;
    case IcState::shifting:
        // The IC latches a register as its group starts and puts each bit on the line at the
        // pulse's leading edge, where it stays until the next pulse.
        if (ic_bits_ == 0) {
            ic_shift_ = ic_address_ >= register_count ? 0
                        : source_                      ? source_->register_word(ic_address_, t_ns) & register_mask
                                                       : register_value(ic_address_, t_ns);
        }
        if (ic_bits_ == 0) {
            // The word's bits up to its last go out by the short way (write_pins_quickly): the
            // first of them is bit word_bits - 2 of data_out_.
            data_out_ = ic_shift_ >> 1;
            ic_quick_edges_ = word_bits - 2;
            ic_bits_ = word_bits - 1;
            return;
        }
        data_out_ = (ic_shift_ >> (word_bits - 1 - ic_bits_)) & 1u;
        if (++ic_bits_ == word_bits) {
            ic_bits_ = 0;
            tell({.kind = Event::Kind::register_word, .t_ns = t_ns, .address = ic_address_, .value = ic_shift_});
            if (ic_address_ < register_count) ic_address_ = (ic_address_ + 1) % register_count;
        }
        return;
    case IcState::idle:
    case IcState::rejected:
        return;
    }
}

void Board::ic_release(uint64_t t_ns)
{
    // A command cut short is a host fault; a register read only in part is not.
    if (ic_state_ == IcState::command && ic_bits_ > 0) violation(Event::Violation::command_cut_short, t_ns);
    ic_state_ = IcState::idle;
    data_out_ = 0;
}

void Board::lcd_clock(bool bit, uint64_t t_ns)
{
    if (lcd_state_ == LcdState::rejected || lcd_state_ == LcdState::idle) return;
    lcd_byte_ = static_cast<uint8_t>((lcd_byte_ << 1) | (bit ? 1u : 0u));
    if (++lcd_bits_ < lcd_byte_bits) return;
    lcd_bits_ = 0;
    if (lcd_state_ == LcdState::address) {
        if (lcd_byte_ & lcd_address_flag) {
            lcd_address_ = lcd_byte_ & ~lcd_address_flag & 0xFFu;
            lcd_state_ = LcdState::data;
            tell({.kind = Event::Kind::lcd_address, .t_ns = t_ns, .address = lcd_address_, .value = lcd_byte_});
        } else {
            // data before an address: the driver waits for the next select
            violation(Event::Violation::lcd_without_address, t_ns);
            lcd_state_ = LcdState::rejected;
        }
        return;
    }
    if (lcd_address_ < lcd_.size()) {
        lcd_[lcd_address_] = lcd_byte_;
        tell({.kind = Event::Kind::lcd_data, .t_ns = t_ns, .address = lcd_address_, .value = lcd_byte_});
        lcd_address_++;
    } else {
        violation(Event::Violation::lcd_past_end, t_ns);  // the byte is lost
    }
}

void Board::lcd_release(uint64_t t_ns)
{
    if ((lcd_state_ == LcdState::address || lcd_state_ == LcdState::data) && lcd_bits_ > 0) {
        violation(Event::Violation::lcd_byte_cut_short, t_ns);
    }
    lcd_state_ = LcdState::idle;
}

}  // namespace sim
