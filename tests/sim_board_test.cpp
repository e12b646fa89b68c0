// The simulated board: its register model, and the program's own transfers against it over the
// simulated link in virtual time.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <vector>

#include "meter/PC_SPI.h"
#include "pc/port/port.h"
#include "pc/port/sim_link.h"
#include "sim/board.h"
#include "support/scripted_link.h"

namespace {

constexpr uint16_t base = 0x278;
constexpr uint64_t cycle_ns = 1000;  // the simulated port's bus cycle
// From the start of a read (spi_reset, spi_cs, 9 command bits of 3 writes each) to the leading
// edge of the first read pulse, and 24 read bits of 3 accesses further to the second register's.
constexpr uint64_t first_latch_accesses = 4 + 1 + 27 + 1;
constexpr uint64_t second_latch_accesses = first_latch_accesses + 24 * 3;

sim::Scenario one_phase_load(double volts, double amps, double angle_deg)
{
    sim::Scenario s;
    for (auto& p : s.phases) p = {.volts = volts, .amps = 0.0, .angle_deg = 0.0, .hz = 50.0, .gain_error = 0.0, .connected = true};
    s.phases[0].amps = amps;
    s.phases[0].angle_deg = angle_deg;
    return s;
}

// Counts per second on a phase of the scenario, as the board's rating defines one count.
double counts_per_s(const sim::Scenario& s, unsigned phase, sim::Led kind)
{
    const sim::Phase& p = s.phases[phase];
    const double a = p.angle_deg * std::numbers::pi / 180.0;
    const double w = p.volts * p.amps * (kind == sim::Led::active ? std::cos(a) : std::sin(a));
    return w * (1 + p.gain_error) / (s.v_nom * s.i_max / 320000.0);
}

// ---- the register model, without the link ----

TEST(BoardModel, EnergyCountsPerSecondFollowTheRating) {
    sim::Scenario s = one_phase_load(230.0, 10.0, 0.0);
    sim::Board board(s);
    EXPECT_EQ(board.register_value(0, 1'000'000'000), 320000u) << "2300 W on a 230 V / 10 A rating";
    EXPECT_EQ(board.register_value(1, 1'000'000'000), 0u);

    s.i_max = 20.0;
    s.phases[0].angle_deg = 90.0;
    s.phases[0].gain_error = 0.01;
    board = sim::Board(s);
    EXPECT_NEAR(double(board.register_value(1, 1'000'000'000)), 161600.0, 1.0) << "2300 var, 1 % high, on 230 V / 20 A";
    EXPECT_EQ(board.register_value(0, 1'000'000'000), 0u);
}

TEST(BoardModel, VoltageAndFrequencyRegisters) {
    const sim::Scenario s = sim::Scenario::built_in();
    const sim::Board board(s);
    for (unsigned p = 0; p < 3; p++) {
        SCOPED_TRACE(testing::Message() << "phase " << p + 1);
        const sim::Phase& ph = s.phases[p];
        const double expected = 700.0 * ph.volts / 230.0 * (1 + ph.gain_error);
        EXPECT_NEAR(double(board.register_value(4 * p + 2, 0)), expected, 0.5);
        EXPECT_EQ(board.register_value(4 * p + 3, 0), 279u) << "13982 / 50 Hz, truncated";
    }
    EXPECT_EQ(board.register_value(12, 0), 0u);
}

TEST(BoardModel, FrequencyCountIsTruncatedAndKeptToTenBits) {
    struct Case { double hz; uint32_t count; };
    for (const Case c : {Case{50.0, 279}, Case{60.0, 233}, Case{49.0, 285}, Case{13.0, 1023}, Case{0.0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz");
        sim::Scenario s = sim::Scenario::built_in();
        s.phases[1].hz = c.hz;
        EXPECT_EQ(sim::Board(s).register_value(7, 0), c.count);
    }
}

TEST(BoardModel, StatusBitsInPhaseOnesFrequencyRegister) {
    struct Case { std::array<bool, 3> connected; bool wrong_sequence; uint32_t status; };
    const Case cases[] = {
        {{true, true, true}, false, 0},
        {{false, true, true}, false, (1u << 18) | (1u << 21)},
        {{true, false, true}, false, (1u << 19) | (1u << 21)},
        {{true, true, false}, true, (1u << 20) | (1u << 21) | (1u << 22)},
        {{false, false, false}, false, (7u << 18) | (1u << 21)},
        {{true, true, true}, true, 1u << 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "connected " << c.connected[0] << c.connected[1] << c.connected[2]
                                        << " wrong sequence " << c.wrong_sequence);
        sim::Scenario s = sim::Scenario::built_in();
        for (unsigned p = 0; p < 3; p++) s.phases[p].connected = c.connected[p];
        s.wrong_sequence = c.wrong_sequence;
        const sim::Board board(s);
        const uint32_t f1 = board.register_value(3, 0);
        EXPECT_EQ(f1 & ~0x3FFu, c.status);
        EXPECT_EQ(f1 & 0x3FFu, c.connected[0] ? 279u : 0u);
        for (unsigned p = 0; p < 3; p++) {
            EXPECT_EQ(board.register_value(4 * p + 2, 0) == 0, !c.connected[p]);
            if (p > 0) {
                EXPECT_EQ(board.register_value(4 * p + 3, 0) & ~0x3FFu, 0u) << "status only in phase 1's";
            }
        }
    }
}

TEST(BoardModel, MissingPhaseCountsNoEnergy) {
    sim::Scenario s = sim::Scenario::built_in();
    s.phases[2].connected = false;
    const sim::Board board(s);
    const uint64_t hour = 3'600'000'000'000;
    EXPECT_EQ(board.register_value(8, hour), 0u);
    EXPECT_EQ(board.register_value(9, hour), 0u);
    EXPECT_EQ(board.true_energy_ws(sim::Led::active, 2, hour), 0.0);
    EXPECT_NE(board.register_value(4, hour), 0u);
}

TEST(BoardModel, BuiltInLoadIsRealistic) {
    const sim::Scenario s = sim::Scenario::built_in();
    EXPECT_EQ(s.v_nom, 230.0);
    EXPECT_EQ(s.i_max, 10.0);
    for (unsigned p = 0; p < 3; p++) {
        SCOPED_TRACE(testing::Message() << "phase " << p + 1);
        const sim::Phase& ph = s.phases[p];
        EXPECT_NEAR(ph.volts, 230.0, 5.0);
        EXPECT_GT(ph.amps, 0.0);
        EXPECT_LE(ph.amps, s.i_max);
        EXPECT_GT(ph.angle_deg, 0.0) << "some reactive energy";
        EXPECT_LT(ph.angle_deg, 90.0);
        EXPECT_EQ(ph.hz, 50.0);
        EXPECT_GE(std::abs(ph.gain_error), 0.004);
        EXPECT_LE(std::abs(ph.gain_error), 0.016);
        for (unsigned q = 0; q < p; q++) {
            EXPECT_NE(ph.amps, s.phases[q].amps);
            EXPECT_NE(ph.angle_deg, s.phases[q].angle_deg);
        }
    }
}

TEST(BoardModel, TrueEnergyLeavesOutTheGainError) {
    const sim::Scenario s = sim::Scenario::built_in();
    const sim::Board board(s);
    const uint64_t t = 60'000'000'000;  // a minute, short of any wrap
    for (unsigned p = 0; p < 3; p++) {
        SCOPED_TRACE(testing::Message() << "phase " << p + 1);
        const sim::Phase& ph = s.phases[p];
        const double a = ph.angle_deg * std::numbers::pi / 180.0;
        const double ws = board.true_energy_ws(sim::Led::active, p, t);
        const double vars = board.true_energy_ws(sim::Led::reactive, p, t);
        EXPECT_NEAR(ws, ph.volts * ph.amps * std::cos(a) * 60.0, 1e-6);
        EXPECT_NEAR(vars, ph.volts * ph.amps * std::sin(a) * 60.0, 1e-6);
        const double ws_per_count = 230.0 * 10.0 / 320000.0;
        EXPECT_NEAR(board.register_value(4 * p, t) * ws_per_count / ws, 1 + ph.gain_error, 1e-6);
        EXPECT_NEAR(board.register_value(4 * p + 1, t) * ws_per_count / vars, 1 + ph.gain_error, 1e-6);
    }
}

TEST(BoardModel, ChangingTheLoadKeepsWhatWasCounted) {
    const sim::Scenario a = one_phase_load(230.0, 10.0, 0.0);    // 320000 counts/s
    const sim::Scenario b = one_phase_load(230.0, 5.0, 180.0);   // 160000 counts/s backwards
    sim::Board board(a);
    const uint64_t s = 1'000'000'000;
    const uint32_t before = board.register_value(0, 10 * s);
    board.set_scenario(b, 10 * s);
    EXPECT_EQ(board.register_value(0, 10 * s), before);
    EXPECT_EQ(before, 3'200'000u);
    EXPECT_EQ(board.register_value(0, 15 * s), 3'200'000u - 800'000u);
    EXPECT_DOUBLE_EQ(board.true_energy_ws(sim::Led::active, 0, 15 * s), 2300.0 * 10 - 1150.0 * 5);
    EXPECT_EQ(board.scenario().phases[0].amps, 5.0);
    board.set_scenario(a, 20 * s);
    EXPECT_EQ(board.register_value(0, 21 * s), 3'200'000u - 1'600'000u + 320'000u);
}

// A timeline event takes effect at its own board time, whenever the next pin access comes, in
// virtual time and held to the wall clock alike.
TEST(BoardModel, TimelineEventsApplyAtTheirBoardTime) {
    sim::Scenario s = one_phase_load(230.0, 10.0, 0.0);  // 2300 W, 320000 counts/s
    sim::TimelineEvent step;
    step.at_ns = 2'000'000'000;
    step.phases[0].amps = 5.0;
    sim::TimelineEvent lost;
    lost.at_ns = 3'000'000'000;
    lost.phases[0].connected = false;
    lost.wrong_sequence = true;
    s.timeline = {step, lost};
    // The true energy at board time t (2300 W until 2 s, 1150 W until 3 s, then none), and how
    // many events have taken place by then.
    auto energy_at = [](double t) { return 2300.0 * std::min(t, 2.0) + 1150.0 * std::clamp(t - 2.0, 0.0, 1.0); };
    auto events_by = [](double t) { return static_cast<size_t>(t >= 2.0) + static_cast<size_t>(t >= 3.0); };
    for (const auto mode : {pc::BoardClock::Mode::virtual_time, pc::BoardClock::Mode::paced}) {
        SCOPED_TRACE(mode == pc::BoardClock::Mode::paced ? "paced" : "virtual");
        // Board seconds pass quickly when paced at a high speed; paced, the clock may also jump
        // ahead when this machine is busy, so what is due follows the time the clock shows.
        pc::SimLink link(mode, s, mode == pc::BoardClock::Mode::paced ? 100.0 : 1.0);
        link.delay(2500);  // no access at 2 s: the step waits for the next one
        EXPECT_EQ(link.board().timeline_events_applied(), 0u);
        link.write_data(sim::Board::pins_at_rest);
        const double t = static_cast<double>(link.now_ns()) / 1e9;
        ASSERT_GE(t, 2.5);
        if (mode == pc::BoardClock::Mode::virtual_time) {
            EXPECT_EQ(link.now_ns(), 2'500'001'000u);  // the delay and one bus cycle
        }
        EXPECT_EQ(link.board().timeline_events_applied(), events_by(t));
        EXPECT_NEAR(link.board().true_energy_ws(sim::Led::active, 0, link.now_ns()), energy_at(t), 1e-6);
        link.delay(1000);
        link.read_status();
        EXPECT_EQ(link.board().timeline_events_applied(), 2u);
        EXPECT_DOUBLE_EQ(link.board().true_energy_ws(sim::Led::active, 0, link.now_ns()), energy_at(3.0));
        EXPECT_TRUE(link.board().scenario().wrong_sequence);
        EXPECT_FALSE(link.board().scenario().phases[0].connected);
    }
}

TEST(BoardModel, CountsBelowZeroWrapToTheTopOfTheRegister) {
    const sim::Board board(one_phase_load(230.0, 10.0, 180.0));
    EXPECT_EQ(board.register_value(0, 1'000'000'000), 16777216u - 320000u);
}

// ---- the program's transfers against the board, in virtual time ----

}  // namespace

namespace sim {
void PrintTo(const Event& e, std::ostream* os) {
    *os << "{kind " << int(e.kind) << " at " << e.t_ns << " ns, address " << e.address << ", value 0x" << std::hex
        << e.value << std::dec << ", led " << int(e.led) << ", violation " << int(e.violation) << "}";
}
}  // namespace sim

namespace {

// Keeps every event of the board it watches.
class EventLog final : public sim::Observer {
public:
    void on_board_event(const sim::Event& event) override { events.push_back(event); }
    std::vector<sim::Event> events;
};

class SimBoard : public ::testing::Test {
protected:
    void SetUp() override { install(sim::Scenario::built_in()); }
    void TearDown() override {
        board().remove_observer(log_);
        installed_.reset();
    }

    void install(const sim::Scenario& scenario) {
        installed_.emplace(std::make_unique<pc::SimLink>(pc::BoardClock::Mode::virtual_time, scenario), base);
        link_ = installed_->get();
        link_->board().add_observer(log_);
        port = base;
        portval = 0;
        delay_time = 1;
        spi_out(portval | 0x0E);
        spi_reset();
        log_.events.clear();
    }

    // A register read as the measurement loop makes it; t0 is when it began.
    uint32_t read(int16_t address, uint64_t& t0) {
        t0 = link_->now_ns();
        spi_reset();
        spi_cs();
        spi_start_read(address);
        return spi_read_register();
    }

    void lcd_frame(const std::array<uint8_t, 12>& bytes) {
        spi_reset();
        spi_ce();
        spi_adr_LCD(0);
        for (uint8_t b : bytes) spi_data_LCD(b);
    }

    sim::Board& board() { return link_->board(); }
    const std::vector<sim::Event>& events() const { return log_.events; }
    std::optional<test::InstalledLink<pc::SimLink>> installed_;
    pc::SimLink* link_ = nullptr;
    EventLog log_;
};

TEST_F(SimBoard, EveryRegisterReadsTheModelAtItsLatchTime) {
    // A tiny rating makes the energy registers move by hundreds of counts per access, so that a
    // latch one access early or late shows.
    sim::Scenario s = sim::Scenario::built_in();
    s.i_max = 0.01;
    install(s);
    link_->delay(20);
    for (int16_t address = 0; address < 12; address++) {
        SCOPED_TRACE(testing::Message() << "address " << address);
        uint64_t t0 = 0;
        const uint32_t value = read(address, t0);
        EXPECT_EQ(value, board().register_value(address, t0 + first_latch_accesses * cycle_ns));
        EXPECT_LE(value, 0xFFFFFFu);
        if (address % 4 < 2) {
            EXPECT_NE(value, board().register_value(address, t0 + (first_latch_accesses - 1) * cycle_ns));
        }
    }
    EXPECT_EQ(board().protocol_violations(), 0u);
    EXPECT_EQ(pc::stray_accesses(), 0u);
}

TEST_F(SimBoard, EnergyPairWithOneCommand) {
    sim::Scenario s = sim::Scenario::built_in();
    s.i_max = 0.01;
    install(s);
    link_->delay(7);
    for (unsigned phase = 0; phase < 3; phase++) {
        SCOPED_TRACE(testing::Message() << "phase " << phase + 1);
        uint64_t t0 = 0;
        const uint32_t active = read(int16_t(4 * phase), t0);
        const uint32_t reactive = spi_read_register();
        EXPECT_EQ(active, board().register_value(4 * phase, t0 + first_latch_accesses * cycle_ns));
        EXPECT_EQ(reactive, board().register_value(4 * phase + 1, t0 + second_latch_accesses * cycle_ns));
    }
    EXPECT_EQ(board().protocol_violations(), 0u);
}

TEST_F(SimBoard, ReadingOnGoesFromRegisterElevenToZero) {
    uint64_t t0 = 0;
    EXPECT_EQ(read(11, t0), board().register_value(11, 0));
    const uint32_t next = spi_read_register();
    EXPECT_EQ(next, board().register_value(0, t0 + second_latch_accesses * cycle_ns));
    EXPECT_NE(next, 0u);
    EXPECT_EQ(spi_read_register(), board().register_value(1, t0 + (second_latch_accesses + 72) * cycle_ns));
}

TEST_F(SimBoard, EnergyRegisterWrapsAsTheModelSays) {
    const sim::Scenario s = one_phase_load(230.0, 10.0, 0.0);  // wraps after 52.4 s
    install(s);
    const double wrap_s = 16777216.0 / counts_per_s(s, 0, sim::Led::active);
    link_->delay(unsigned(wrap_s * 1000) - 5);
    uint64_t t0 = 0;
    uint32_t previous = read(0, t0);
    EXPECT_GT(previous, 16777216u - 2000u) << "a few milliseconds short of the wrap";
    bool wrapped = false;
    for (int i = 0; i < 10; i++) {
        const uint64_t previous_t0 = t0;
        link_->delay(1);
        const uint32_t now = read(0, t0);
        EXPECT_EQ(now, board().register_value(0, t0 + first_latch_accesses * cycle_ns));
        wrapped = wrapped || now < previous;
        const int32_t step = convert_24bits(int32_t(now) - int32_t(previous));
        EXPECT_NEAR(step, 320000.0 * double(t0 - previous_t0) / 1e9, 1.0) << "320000 counts a second";
        previous = now;
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(SimBoard, EnergyDirectionFollowsTheAngle) {
    struct Case { double angle; int active_sign; int reactive_sign; };
    for (const Case c : {Case{30, 1, 1}, Case{120, -1, 1}, Case{200, -1, -1}, Case{-60, 1, -1}}) {
        SCOPED_TRACE(testing::Message() << c.angle << " degrees");
        const sim::Scenario s = one_phase_load(230.0, 8.0, c.angle);
        install(s);
        uint64_t t0 = 0;
        const uint32_t a0 = read(0, t0);
        const uint32_t r0 = spi_read_register();
        const uint64_t first = t0;
        link_->delay(1000);
        const uint32_t a1 = read(0, t0);
        const uint32_t r1 = spi_read_register();
        const double seconds = double(t0 - first) / 1e9;
        const double da = convert_24bits(int32_t(a1 - a0));
        const double dr = convert_24bits(int32_t(r1 - r0));
        EXPECT_NEAR(da, c.active_sign * std::abs(counts_per_s(s, 0, sim::Led::active)) * seconds, 2.0);
        EXPECT_NEAR(dr, c.reactive_sign * std::abs(counts_per_s(s, 0, sim::Led::reactive)) * seconds, 2.0);
    }
}

TEST_F(SimBoard, StuckDataInReadsAllZerosOrAllOnes) {
    struct Case { sim::Scenario::DataIn fault; uint32_t value; };
    for (const Case c : {Case{sim::Scenario::DataIn::stuck_high, 0}, Case{sim::Scenario::DataIn::stuck_low, 0xFFFFFF}}) {
        SCOPED_TRACE(testing::Message() << "fault " << int(c.fault));
        sim::Scenario s = sim::Scenario::built_in();
        s.data_in = c.fault;
        install(s);
        link_->delay(100);
        for (const int16_t address : std::array<int16_t, 4>{0, 2, 3, 9}) {
            uint64_t t0 = 0;
            EXPECT_EQ(read(address, t0), c.value);
            EXPECT_NE(board().register_value(address, t0), c.value) << "the register itself holds something else";
        }
    }
}

TEST_F(SimBoard, DataInIsReleasedBetweenReads) {
    EXPECT_EQ(pc::inportb(base + 1), sim::Board::status_idle);
    uint64_t t0 = 0;
    EXPECT_EQ(read(3, t0) & 1, 1u);
    EXPECT_EQ(pc::inportb(base + 1), sim::Board::status_idle & ~sim::Board::status_data_in)
        << "the last bit, a one, stays on the line";
    spi_reset();
    EXPECT_EQ(pc::inportb(base + 1), sim::Board::status_idle);
}

// A register word comes out bit by bit in order, whatever other line changes fall between its
// pulses: an LED pulse, data set up between pulses, a data change during a pulse (a violation);
// the next word starts at its own first bit, and a read cut short leaves the next read whole.
TEST_F(SimBoard, WordBitsStayInOrderAcrossOtherLineChanges) {
    struct Words final : sim::RegisterSource {
        uint32_t register_word(unsigned address, uint64_t) override { return 0xA5C3E1u ^ (address * 0x111111u); }
    } words;
    board().use_registers(&words);
    auto read_bit = [] {
        spi_clock();
        return (pc::inportb(base + 1) & 0x20) == 0 ? 1u : 0u;
    };
    spi_reset();
    spi_cs();
    spi_start_read(2);
    uint32_t word = 0;
    for (int bit = 0; bit < 24; bit++) {
        switch (bit) {
        case 3:  // the active LED lit and dark again, the IC still selected
            spi_out(portval & 0xF7);
            spi_out(portval | 0x08);
            break;
        case 7:  // data set up and taken back between pulses
            spi_out(portval | 0x40);
            spi_out(portval & 0xBF);
            break;
        case 12: {  // data changed during the pulse
            spi_out(portval | 0x20);
            spi_out(portval | 0x40);
            spi_out(portval & 0xDF);
            word = word << 1 | ((pc::inportb(base + 1) & 0x20) == 0 ? 1u : 0u);
            spi_out(portval & 0xBF);
            continue;
        }
        }
        word = word << 1 | read_bit();
    }
    EXPECT_EQ(word, words.register_word(2, 0));
    EXPECT_EQ(spi_read_register(), words.register_word(3, 0));
    EXPECT_EQ(board().protocol_violations(), 1u);

    for (int bit = 0; bit < 10; bit++) read_bit();  // register 4, cut short
    spi_reset();
    spi_cs();
    spi_start_read(6);
    EXPECT_EQ(spi_read_register(), words.register_word(6, 0));
    EXPECT_EQ(spi_read_register(), words.register_word(7, 0));
    EXPECT_EQ(board().protocol_violations(), 1u);
    board().use_registers(nullptr);
}

// A line change during a pulse, the first other change of a word, leaves the word's bit of that
// pulse on the line: read before the pulse ends and after it.
TEST_F(SimBoard, ChangeDuringAPulseKeepsTheBitOnTheLine) {
    struct Words final : sim::RegisterSource {
        uint32_t register_word(unsigned, uint64_t) override { return 0x87E1C3u; }
    } words;
    board().use_registers(&words);
    auto line_bit = [] { return (pc::inportb(base + 1) & 0x20) == 0 ? 1u : 0u; };
    for (const int changed_at : {5, 12, 20}) {
        SCOPED_TRACE(changed_at);
        spi_reset();
        spi_cs();
        spi_start_read(0);
        uint32_t word = 0;
        for (int bit = 0; bit < 24; bit++) {
            if (bit != changed_at) {
                spi_clock();
                word = word << 1 | line_bit();
                continue;
            }
            spi_out(portval | 0x20);
            spi_out(portval ^ 0x40);  // data changed during the pulse
            const uint32_t during = line_bit();
            spi_out(portval & 0xDF);
            EXPECT_EQ(line_bit(), during);
            word = word << 1 | during;
        }
        EXPECT_EQ(word, words.register_word(0, 0));
    }
    EXPECT_EQ(board().protocol_violations(), 3u);
    board().use_registers(nullptr);
}

// A read command's bits are taken in order whatever other line changes fall between its pulses:
// an LED pulse among its address bits, data set up and taken back between pulses. The command
// still ends at its ninth bit and reads the register it names.
TEST_F(SimBoard, CommandBitsStayInOrderAcrossOtherLineChanges) {
    struct Words final : sim::RegisterSource {
        uint32_t register_word(unsigned address, uint64_t) override { return 0x3C5A96u ^ (address * 0x010101u); }
    } words;
    board().use_registers(&words);
    for (const unsigned address : {5u, 10u}) {
        SCOPED_TRACE(address);
        spi_reset();
        spi_cs();
        const unsigned command = address | 0x180;
        for (int bit = 8; bit >= 0; bit--) {
            if (bit == 5) {  // the active LED lit and dark again, the IC still selected
                spi_out(portval & 0xF7);
                spi_out(portval | 0x08);
            }
            if (bit == 3) {  // data set up and taken back between pulses
                spi_out(portval | 0x40);
                spi_out(portval & 0xBF);
            }
            spi_out((command >> bit) & 1 ? portval | 0x40 : portval & 0xBF);
            spi_clock();
        }
        EXPECT_EQ(spi_read_register(), words.register_word(address, 0));
        EXPECT_EQ(spi_read_register(), words.register_word(address + 1, 0));
    }
    EXPECT_EQ(board().protocol_violations(), 0u);
    board().use_registers(nullptr);
}

TEST_F(SimBoard, WellFormedTrafficIsNoViolation) {
    // A few passes of the measurement loop: energy pairs, the slow reads, LED pulses between
    // transfers with a select still set, and LCD frames.
    std::array<uint8_t, 12> frame{};
    for (int pass = 0; pass < 6; pass++) {
        uint64_t t0 = 0;
        for (int16_t phase = 0; phase < 3; phase++) {
            read(int16_t(4 * phase), t0);
            spi_read_register();
        }
        spi_out(portval & 0xF7);
        read(int16_t(2 + pass), t0);
        spi_out(portval | 0x08);
        frame[pass] = uint8_t(0x11 * pass);
        lcd_frame(frame);
        spi_out(portval & 0xFB);
        spi_out(portval | 0x04);
    }
    EXPECT_EQ(board().protocol_violations(), 0u);
    EXPECT_EQ(pc::stray_accesses(), 0u);
}

TEST_F(SimBoard, MalformedTrafficIsCounted) {
    auto send_bit = [](bool one) {
        spi_out(one ? portval | 0x40 : portval & 0xBF);
        spi_clock();
    };
    using V = sim::Event::Violation;
    struct Case { const char* name; V kind; std::function<void()> traffic; };
    const Case cases[] = {
        {"command starting with a zero", V::command_without_ones, [&] { spi_reset(); spi_cs(); for (int i = 0; i < 9; i++) send_bit(i != 0); }},
        {"command with a zero second bit", V::command_without_ones, [&] { spi_reset(); spi_cs(); for (int i = 0; i < 9; i++) send_bit(i == 0); }},
        {"command cut short", V::command_cut_short, [&] { spi_reset(); spi_cs(); send_bit(true); send_bit(true); send_bit(false); spi_reset(); }},
        {"read of a register beyond 11", V::no_such_register, [] { spi_reset(); spi_cs(); spi_start_read(12); spi_read_register(); }},
        {"clock with no select", V::select_at_pulse, [] { spi_reset(); spi_clock(); }},
        {"clock with both selects", V::select_at_pulse, [] { spi_reset(); spi_cs(); spi_ce(); spi_clock(); }},
        {"data change during a pulse", V::change_during_pulse, [] {
             spi_reset(); spi_cs(); spi_start_read(0);
             spi_out(portval | 0x20); spi_out(portval | 0x40); spi_out(portval & 0xDF);
         }},
        {"select change during a pulse", V::change_during_pulse, [] {
             spi_reset(); spi_cs(); spi_start_read(0);
             spi_out(portval | 0x20); spi_out(portval & 0x7F); spi_out(portval & 0xDF);
         }},
        {"data and clock edge in one write", V::change_during_pulse, [] {
             spi_reset(); spi_cs(); spi_start_read(0); spi_out(portval | 0x60); spi_out(portval & 0xDF);
         }},
        {"LCD data without an address byte", V::lcd_without_address, [] { spi_reset(); spi_ce(); spi_data_LCD(0x12); }},
        {"LCD byte past display memory", V::lcd_past_end, [] { spi_reset(); spi_ce(); spi_adr_LCD(11); spi_data_LCD(1); spi_data_LCD(2); }},
        {"LCD byte cut short", V::lcd_byte_cut_short, [&] { spi_reset(); spi_ce(); spi_adr_LCD(0); send_bit(true); spi_reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(sim::Scenario::built_in());
        c.traffic();
        spi_reset();
        EXPECT_EQ(board().protocol_violations(), 1u);
        std::vector<sim::Event> violations;
        for (const sim::Event& e : events()) {
            if (e.kind == sim::Event::Kind::protocol_violation) violations.push_back(e);
        }
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].violation, c.kind);
    }
}

// The command's bits go by the board's short way from the select on; each fault in them is still
// told at the access that makes it: a zero as its first or second bit at that bit's pulse, a
// release after any number of its bits at the release, and a select made with a pulse at that
// write, the pulse then being the command's first bit.
TEST_F(SimBoard, CommandFaultsAreToldAtTheAccessThatMakesThem) {
    using V = sim::Event::Violation;
    using K = sim::Event::Kind;
    auto told = [&](K kind) {
        std::vector<sim::Event> found;
        for (const sim::Event& e : events()) {
            if (e.kind == kind) found.push_back(e);
        }
        return found;
    };
    // Data for the bit, then the pulse; the board time of its leading edge.
    auto send_bit = [&](bool one) {
        spi_out(one ? portval | 0x40 : portval & 0xBF);
        spi_out(portval | 0x20);
        const uint64_t pulse_at = link_->now_ns();
        spi_out(portval ^ 0x20);
        return pulse_at;
    };
    for (const int zero_at : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "a zero as bit " << zero_at + 1);
        install(sim::Scenario::built_in());
        spi_reset();
        spi_cs();
        uint64_t zero_pulse_at = 0;
        for (int bit = 0; bit < 9; bit++) {
            const uint64_t pulse_at = send_bit(bit != zero_at);
            if (bit == zero_at) zero_pulse_at = pulse_at;
        }
        spi_read_register();
        const std::vector<sim::Event> violations = told(K::protocol_violation);
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].violation, V::command_without_ones);
        EXPECT_EQ(violations[0].t_ns, zero_pulse_at);
        EXPECT_TRUE(told(K::read_command).empty()) << "the IC ignores the rest";
    }
    for (int bits = 0; bits <= 8; bits++) {
        SCOPED_TRACE(testing::Message() << "released after " << bits << " bits");
        install(sim::Scenario::built_in());
        spi_reset();
        spi_cs();
        for (int bit = 0; bit < bits; bit++) send_bit(bit < 2);
        spi_out(portval & 0x7F);
        const uint64_t released_at = link_->now_ns();
        const std::vector<sim::Event> violations = told(K::protocol_violation);
        if (bits == 0) {
            EXPECT_TRUE(violations.empty());
            continue;
        }
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].violation, V::command_cut_short);
        EXPECT_EQ(violations[0].t_ns, released_at);
    }
    {
        SCOPED_TRACE("a select made with a pulse");
        install(sim::Scenario::built_in());
        struct Words final : sim::RegisterSource {
            uint32_t register_word(unsigned address, uint64_t) override { return 0x5A0000u | address; }
        } words;
        board().use_registers(&words);
        spi_reset();
        spi_out(portval | 0x40);
        spi_out(portval | 0xA0);  // the select and the first bit's pulse at once
        const uint64_t selected_at = link_->now_ns();
        spi_out(portval ^ 0x20);
        const unsigned command = 3 | 0x180;
        for (int bit = 7; bit >= 0; bit--) send_bit(((command >> bit) & 1) != 0);
        EXPECT_EQ(spi_read_register(), 0x5A0003u);
        const std::vector<sim::Event> violations = told(K::protocol_violation);
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].violation, V::change_during_pulse);
        EXPECT_EQ(violations[0].t_ns, selected_at);
        board().use_registers(nullptr);
    }
}

// What the chips took, told as it happened: the command at its ninth pulse, each word at its last
// bit, the LCD's address and data bytes, the LEDs' edges; each at the board's time.
TEST_F(SimBoard, ObserversAreToldWhatTheChipsTake) {
    using K = sim::Event::Kind;
    const uint64_t start = link_->now_ns();
    uint64_t t0 = 0;
    const uint32_t active = read(4, t0);
    const uint32_t reactive = spi_read_register();
    // The ninth pulse's leading edge is the command's 26th access after reset and select; each
    // word ends at its 24th pulse, three accesses a bit.
    const uint64_t command_at = start + (4 + 1 + 26) * cycle_ns;
    const uint64_t first_word_at = start + (first_latch_accesses + 23 * 3) * cycle_ns;
    const std::vector<sim::Event> expected_read{
        {.kind = K::read_command, .t_ns = command_at, .address = 4},
        {.kind = K::register_word, .t_ns = first_word_at, .address = 4, .value = active},
        {.kind = K::register_word, .t_ns = first_word_at + 72 * cycle_ns, .address = 5, .value = reactive},
    };
    EXPECT_EQ(events(), expected_read);

    log_.events.clear();
    const std::array<uint8_t, 12> frame{0xF7, 0x01, 0x80, 0x00, 0xFF, 0x5A, 0xA5, 0x12, 0x34, 0x56, 0x78, 0x9A};
    lcd_frame(frame);
    ASSERT_EQ(events().size(), 13u);
    EXPECT_EQ(events()[0].kind, K::lcd_address);
    EXPECT_EQ(events()[0].value, 0x80u);
    for (unsigned i = 0; i < 12; i++) {
        SCOPED_TRACE(testing::Message() << "byte " << i);
        EXPECT_EQ(events()[i + 1].kind, K::lcd_data);
        EXPECT_EQ(events()[i + 1].address, i);
        EXPECT_EQ(events()[i + 1].value, frame[i]);
        EXPECT_GT(events()[i + 1].t_ns, events()[i].t_ns);
    }

    log_.events.clear();
    spi_out(portval & 0xF7);
    const uint64_t lit_at = link_->now_ns();
    spi_out(portval & 0xFB);
    spi_out(portval | 0x08);
    EXPECT_EQ(events(), (std::vector<sim::Event>{
                            {.kind = K::led_on, .t_ns = lit_at, .led = sim::Led::active},
                            {.kind = K::led_on, .t_ns = lit_at + cycle_ns, .led = sim::Led::reactive},
                            {.kind = K::led_off, .t_ns = lit_at + 2 * cycle_ns, .led = sim::Led::active},
                        }));
    EXPECT_EQ(board().protocol_violations(), 0u);
}

TEST_F(SimBoard, LcdFrameLandsInDisplayMemory) {
    const std::array<uint8_t, 12> frame{0xF7, 0x01, 0x80, 0x00, 0xFF, 0x5A, 0xA5, 0x12, 0x34, 0x56, 0x78, 0x9A};
    lcd_frame(frame);
    EXPECT_EQ(board().lcd_memory(), frame);
    // A transfer from a later start address overwrites from there on.
    spi_reset();
    spi_ce();
    spi_adr_LCD(10);
    spi_data_LCD(0x3C);
    spi_data_LCD(0xC3);
    std::array<uint8_t, 12> expected = frame;
    expected[10] = 0x3C;
    expected[11] = 0xC3;
    EXPECT_EQ(board().lcd_memory(), expected);
    EXPECT_EQ(board().protocol_violations(), 0u);
}

TEST_F(SimBoard, LcdIgnoresClocksMeantForTheMeteringIc) {
    const std::array<uint8_t, 12> frame{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    lcd_frame(frame);
    uint64_t t0 = 0;
    read(int16_t{0x80 | 4}, t0);  // bit 7 of the address byte would look like an LCD address
    EXPECT_EQ(board().lcd_memory(), frame);
}

TEST_F(SimBoard, LedPulsesCountEachLighting) {
    EXPECT_FALSE(board().led_lit(sim::Led::active));
    EXPECT_FALSE(board().led_lit(sim::Led::reactive));
    for (int i = 0; i < 3; i++) {
        spi_out(portval & 0xF7);
        EXPECT_TRUE(board().led_lit(sim::Led::active));
        spi_out(portval & 0xF7);  // written lit again: still one lighting
        uint64_t t0 = 0;
        read(0, t0);  // transfers leave the LED alone
        EXPECT_TRUE(board().led_lit(sim::Led::active));
        spi_out(portval | 0x08);
        EXPECT_FALSE(board().led_lit(sim::Led::active));
        spi_out(portval | 0x08);
    }
    spi_out(portval & 0xFB);
    EXPECT_TRUE(board().led_lit(sim::Led::reactive));
    EXPECT_EQ(board().led_pulses(sim::Led::active), 3u);
    EXPECT_EQ(board().led_pulses(sim::Led::reactive), 1u);
    EXPECT_EQ(board().protocol_violations(), 0u);
}

TEST_F(SimBoard, ClockMovesOneBusCycleAnAccessAndByDelays) {
    const uint64_t t0 = link_->now_ns();
    uint64_t ignored = 0;
    read(0, ignored);
    spi_read_register();
    EXPECT_EQ(link_->now_ns() - t0, 176 * cycle_ns);
    link_->delay(300);
    EXPECT_EQ(link_->now_ns() - t0, 176 * cycle_ns + 300'000'000u);
}

// A timeline event falls due at the access that reaches its time, whichever access of a read that
// is: a select or command bit the board decodes, or an edge or status read of its short way. The
// read goes on unharmed, with the stuck line from that access on.
TEST_F(SimBoard, TimelineEventsFallDueAtTheAccessThatReachesTheirTime) {
    struct Zeros final : sim::RegisterSource {
        uint32_t register_word(unsigned, uint64_t) override { return 0; }
    } zeros;
    // The energy pair of phase 1 read as the serial-link procedures read it, one access a step;
    // the status reads' bits go into `bits`.
    uint64_t bits = 0;
    std::vector<std::function<void()>> accesses;
    // A write keeps the bits of `keep` of the byte and sets those of `set`, as spi_out's callers do.
    auto write = [&](uint8_t keep, uint8_t set) {
        accesses.push_back([keep, set] { spi_out(static_cast<uint8_t>((portval & keep) | set)); });
    };
    for (const uint8_t keep : std::array<uint8_t, 4>{0xDF, 0xBF, 0x7F, 0xEF}) write(keep, 0);  // spi_reset
    write(0xFF, 0x80);                                                                      // spi_cs
    for (int bit = 8; bit >= 0; bit--) {  // the read command for address 0: its two leading ones, then zeros
        const bool one = ((0x180 >> bit) & 1) != 0;
        write(one ? 0xFF : 0xBF, one ? 0x40 : 0);
        write(0xFF, 0x20);  // the pulse
        write(0xDF, 0);
    }
    for (int bit = 0; bit < 48; bit++) {
        write(0xFF, 0x20);
        write(0xDF, 0);
        accesses.push_back([&bits] { bits = bits << 1 | ((pc::inportb(base + 1) & 0x20) == 0 ? 1u : 0u); });
    }
    ASSERT_EQ(accesses.size(), 176u);
    // The status read of bit i (of both words) is access 35 + 3 i, counted from 1.
    auto status_access = [](int bit) { return static_cast<size_t>(first_latch_accesses + 2 + 3 * bit); };

    constexpr uint64_t due_ns = 2'000'000'000;
    for (size_t due = 1; due <= accesses.size(); due++) {
        SCOPED_TRACE(testing::Message() << "due at access " << due);
        sim::Scenario s = sim::Scenario::built_in();
        sim::TimelineEvent stuck;
        stuck.at_ns = due_ns;
        stuck.data_in = sim::DataIn::stuck_low;  // reads ones
        s.timeline = {stuck};
        install(s);
        board().use_registers(&zeros);
        link_->delay(1999);
        while (link_->now_ns() + due * cycle_ns < due_ns) pc::outportb(base + 2, 0);  // a bus cycle each
        ASSERT_EQ(link_->now_ns() + due * cycle_ns, due_ns);
        bits = 0;
        for (size_t n = 1; n <= accesses.size(); n++) {
            accesses[n - 1]();
            ASSERT_EQ(board().timeline_events_applied(), n >= due ? 1u : 0u) << "after access " << n;
        }
        uint64_t expected = 0;
        for (int bit = 0; bit < 48; bit++) expected = expected << 1 | (status_access(bit) >= due ? 1u : 0u);
        EXPECT_EQ(bits, expected);
        EXPECT_EQ(board().protocol_violations(), 0u);
        ASSERT_EQ(events().size(), 3u);
        EXPECT_EQ(events()[0].kind, sim::Event::Kind::read_command);
        for (const size_t word : {1u, 2u}) {
            EXPECT_EQ(events()[word].kind, sim::Event::Kind::register_word);
            EXPECT_EQ(events()[word].address, word - 1);
        }
    }
}

TEST_F(SimBoard, ControlWritesAreKeptAndStrayAccessesCounted) {
    pc::outportb(base + 2, 0x04);
    EXPECT_EQ(link_->control(), 0x04);
    EXPECT_EQ(pc::inportb(base + 2), 0x04);
    EXPECT_EQ(pc::inportb(base), 0xF1) << "the data register reads back the pins";
    pc::outportb(base + 3, 0x55);
    pc::inportb(0x3BC);
    EXPECT_EQ(pc::stray_accesses(), 2u);
    EXPECT_EQ(board().data_pins(), 0xF1);
}

}  // namespace
