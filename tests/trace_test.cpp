// The printer-port trace: a register read and an LCD frame recorded through the program's own pin
// driver, read back from the VCD file bit by bit (and by sigrok-cli and GTKWave's converter when they
// are installed); its size limit, a full disk, and how MTR_TRACE puts the recorder in place.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "meter/PC_LCD.h"
#include "meter/PC_SPI.h"
#include "pc/files.h"
#include "pc/port/link_select.h"
#include "pc/port/port.h"
#include "pc/port/ppdev_link.h"
#include "pc/port/sim_link.h"
#include "pc/port/trace_link.h"
#include "support/program_start.h"
#include "support/scripted_link.h"
#include "support/scripted_system_calls.h"
#include "support/small_disk.h"

namespace {

constexpr uint16_t base = 0x378;
using Bits = std::vector<int>;

// A port whose status reads present a chosen bit stream on data-in (then 0x7F, no data), with a
// clock of one microsecond per access.
std::unique_ptr<test::ScriptedLink> pattern_port() {
    auto link = std::make_unique<test::ScriptedLink>(base);
    link->set_status(0x7F);
    link->set_clock({.start_ns = 5'000'000, .per_access_ns = 1000});
    link->record(false);
    return link;
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What a reader of the file sees: the declared signals, and the value changes at each time.
struct Vcd {
    std::map<std::string, std::string> names;  // identifier -> signal name
    std::vector<std::string> declared;         // signal names in the order declared
    struct Change {
        uint64_t t;
        std::string name;
        char value;
    };
    std::vector<Change> changes;
    std::vector<std::string> comments_after_definitions;
    bool well_formed = true;
};

Vcd parse_vcd(const std::string& text) {
    Vcd vcd;
    std::istringstream in(text);
    std::string word;
    // Declarations, as $keyword ... $end sections.
    while (in >> word && word != "$enddefinitions") {
        if (word == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            vcd.names[id] = name;
            vcd.declared.push_back(name);
            if (width != "1") vcd.well_formed = false;
        }
    }
    in >> word;  // its $end
    uint64_t t = 0;
    bool have_time = false;
    while (in >> word) {
        if (word[0] == '#') {
            const uint64_t next = std::stoull(word.substr(1));
            if (have_time && next <= t) vcd.well_formed = false;  // times only grow
            t = next;
            have_time = true;
        } else if (word == "$comment") {
            std::string comment, part;
            while (in >> part && part != "$end") comment += (comment.empty() ? "" : " ") + part;
            vcd.comments_after_definitions.push_back(comment);
        } else if (word == "$dumpvars" || word == "$end") {
        } else if (word.size() >= 2 && vcd.names.count(word.substr(1)) && std::string("01x").find(word[0]) != std::string::npos) {
            vcd.changes.push_back({t, vcd.names[word.substr(1)], word[0]});
        } else {
            vcd.well_formed = false;
        }
    }
    return vcd;
}

// The lines as they stand at each falling clock edge, all changes at that time applied: what the
// program set up (mosi) or sampled (miso) for one bit.
struct Sample {
    uint64_t t;
    std::map<std::string, char> lines;
    int operator[](const std::string& name) const { return lines.at(name) == '1'; }
};

std::vector<Sample> falling_edges(const Vcd& vcd) {
    std::vector<Sample> samples;
    std::map<std::string, char> now;
    size_t i = 0;
    while (i < vcd.changes.size()) {
        const uint64_t t = vcd.changes[i].t;
        const char clock_before = now.count("sclk") ? now["sclk"] : 'x';
        for (; i < vcd.changes.size() && vcd.changes[i].t == t; i++) now[vcd.changes[i].name] = vcd.changes[i].value;
        if (clock_before == '1' && now["sclk"] == '0') samples.push_back({t, now});
    }
    return samples;
}

Bits bits_of(uint32_t value, int count) {
    Bits bits;
    for (int bit = count - 1; bit >= 0; bit--) bits.push_back((value >> bit) & 1);
    return bits;
}

Bits concat(std::initializer_list<Bits> parts) {
    Bits all;
    for (const Bits& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The bits of `line` at the falling edges where `frame` is 1.
Bits framed(const std::vector<Sample>& samples, const std::string& frame, const std::string& line) {
    Bits bits;
    for (const Sample& s : samples) {
        if (s[frame]) bits.push_back(s[line]);
    }
    return bits;
}

std::string temp_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/4417mtr-trace-test-" + std::to_string(getpid()) + "-" + name;
}

bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
        pclose(pipe);
    }
    return output;
}

// The lines to their start-up state, as the program's main sets them.
void start_up_lines() {
    port = base;
    portval = 0;
    spi_out(0x0E);
    pc::outportb(static_cast<uint16_t>(base + 2), 0x04);
    spi_reset();
}

constexpr uint32_t active_energy = 0xA5C3F0;
constexpr uint32_t reactive_energy = 0x0F1E2D;
constexpr std::array<uint8_t, 12> glass = {0x10, 0xF7, 0x00, 0x3C, 0x81, 0xFF, 0x01, 0x80, 0x5A, 0x07, 0x4B, 0x00};

class TraceTest : public ::testing::Test {
protected:
    void TearDown() override {
        installed_.reset();
        std::remove(path.c_str());
    }

    void install(std::unique_ptr<pc::Link> link) { installed_.emplace(std::move(link), base); }
    void uninstall() { installed_.reset(); }

    // Puts a recorder over a pattern port, as MTR_TRACE would, and brings the lines to their start-up state.
    test::ScriptedLink* record(uint64_t limit = pc::default_size_limit) {
        auto pattern = pattern_port();
        test::ScriptedLink* raw = pattern.get();
        pc::LinkResult traced = pc::open_trace_link(std::move(pattern), path, limit);
        EXPECT_TRUE(traced.link) << traced.error;
        trace = static_cast<pc::TraceLink*>(traced.link.get());
        install(std::move(traced.link));
        pc::link()->started();  // the program has its screen: recording begins
        start_up();
        return raw;
    }

    static void start_up() { start_up_lines(); }

    // One energy pair of phase 2, as the measurement loop reads it.
    static std::pair<uint32_t, uint32_t> read_energy_pair() {
        spi_reset();
        spi_cs();
        spi_start_read(4);
        const uint32_t active = spi_read_register();
        const uint32_t reactive = spi_read_register();
        return {active, reactive};
    }

    static void send_frame() {
        for (size_t i = 0; i < glass.size(); i++) disp[i] = glass[i];
        lcd_update();
    }

    Vcd finish() {
        uninstall();
        trace = nullptr;
        return parse_vcd(read_text(path));
    }

    std::string path = temp_path("trace.vcd");
    pc::TraceLink* trace = nullptr;
    std::optional<test::InstalledLink<pc::Link>> installed_;
};

TEST_F(TraceTest, DeclaresOneNamedSignalPerLineAndStartsUnknown) {
    record();
    const Vcd vcd = finish();
    EXPECT_TRUE(vcd.well_formed);
    EXPECT_EQ(vcd.declared, (std::vector<std::string>{"sclk", "mosi", "miso", "ic_cs", "lcd_cs", "act_led_n",
                                                      "react_led_n", "trig", "spare", "ic_cmd", "ic_reg"}));
    const std::string text = read_text(path);
    EXPECT_NE(text.find("$timescale 1ns $end"), std::string::npos);
    ASSERT_GE(vcd.changes.size(), 11u);
    for (size_t i = 0; i < 9; i++) EXPECT_EQ(vcd.changes[i].value, 'x') << vcd.changes[i].name;
}

TEST_F(TraceTest, TheLinesShowTheProgramsLogicLevelsNotThePins) {
    record();  // start-up: shadow 0x0E, so the pins read 0xF1
    const Vcd vcd = finish();
    std::map<std::string, char> first;  // the first known level of each line
    for (const Vcd::Change& change : vcd.changes) {
        if (change.value != 'x' && !first.count(change.name)) first[change.name] = change.value;
    }
    const std::map<std::string, char> start_up = {
        {"sclk", '0'},      {"mosi", '0'},        {"ic_cs", '0'}, {"lcd_cs", '0'}, {"act_led_n", '1'},
        {"react_led_n", '1'}, {"trig", '0'},      {"spare", '1'}, {"ic_cmd", '0'}, {"ic_reg", '0'},
    };
    EXPECT_EQ(first, start_up);
}

TEST_F(TraceTest, AnEnergyPairReadShowsItsCommandAndBothRegisterWords) {
    test::ScriptedLink* pattern = record();
    pattern->present(active_energy, 24);
    pattern->present(reactive_energy, 24);
    const auto [active, reactive] = read_energy_pair();
    ASSERT_EQ(active, active_energy);
    ASSERT_EQ(reactive, reactive_energy);
    const std::vector<Sample> samples = falling_edges(finish());

    // Command: 1 1 and the address 4 (0000100), while the IC is selected and takes its command.
    EXPECT_EQ(framed(samples, "ic_cmd", "mosi"), (Bits{1, 1, 0, 0, 0, 0, 1, 0, 0}));
    // Then 48 bits on data-in: the two registers, bit 23 first, each where the program sampled it.
    EXPECT_EQ(framed(samples, "ic_reg", "miso"), concat({bits_of(active_energy, 24), bits_of(reactive_energy, 24)}));
    // Every framed clock falls while the IC is selected and the LCD driver is not.
    for (const Sample& s : samples) {
        if (s["ic_cmd"] || s["ic_reg"]) {
            EXPECT_TRUE(s["ic_cs"]) << s.t;
            EXPECT_FALSE(s["lcd_cs"]) << s.t;
        }
    }
    EXPECT_EQ(framed(samples, "ic_cs", "sclk").size(), 9u + 48u);
}

TEST_F(TraceTest, AnLcdFrameShowsTheAddressByteThenTwelveDataBytes) {
    record();
    send_frame();
    const std::vector<Sample> samples = falling_edges(finish());
    Bits expected = bits_of(0x80, 8);
    for (uint8_t byte : glass) expected = concat({expected, bits_of(byte, 8)});
    EXPECT_EQ(framed(samples, "lcd_cs", "mosi"), expected);
    EXPECT_TRUE(framed(samples, "ic_cmd", "mosi").empty());
}

TEST_F(TraceTest, TimesAreTheLinksClockFromTheStartAndAStatusReadIsDrawnAtTheEdgeBeforeIt) {
    test::ScriptedLink* pattern = record();
    pattern->present(0x800000, 24);
    read_energy_pair();
    const Vcd vcd = finish();
    // The start-up's first write is the link's first access: 1 us after the recording began.
    ASSERT_GT(vcd.changes.size(), 11u);
    EXPECT_EQ(vcd.changes[11].t, 1000u);
    // miso goes to 1 for bit 23 at the time of the clock's fall just before the status read.
    uint64_t miso_rise = 0;
    for (const Vcd::Change& change : vcd.changes) {
        if (change.name == "miso" && change.value == '1') {
            miso_rise = change.t;
            break;
        }
    }
    ASSERT_NE(miso_rise, 0u);
    bool clock_falls_there = false;
    for (const Vcd::Change& change : vcd.changes) {
        if (change.t == miso_rise && change.name == "sclk" && change.value == '0') clock_falls_there = true;
    }
    EXPECT_TRUE(clock_falls_there) << "miso rose at " << miso_rise;
    EXPECT_EQ(miso_rise % 1000, 0u) << "every access keeps the link's own time";
}

TEST_F(TraceTest, NoTwoAccessesShareATimestampEvenWhenTheClockStandsStill) {
    // A real port's accesses can come within one tick of the wall clock; the trace must still show
    // each of them.
    auto still = std::make_unique<test::ScriptedLink>(base);
    still->set_status(0x7F);
    still->set_clock({.start_ns = 42});
    pc::LinkResult traced = pc::open_trace_link(std::move(still), path, pc::default_size_limit);
    ASSERT_TRUE(traced.link) << traced.error;
    install(std::move(traced.link));
    pc::link()->started();  // the program has its screen: recording begins
    start_up();
    spi_clock();
    spi_clock();
    const Vcd vcd = finish();
    EXPECT_TRUE(vcd.well_formed);
    EXPECT_EQ(falling_edges(vcd).size(), 2u);
}

TEST_F(TraceTest, OverTheSimulatedBoardTheTraceShowsWhatTheProgramRead) {
    auto sim = std::make_unique<pc::SimLink>(pc::BoardClock::Mode::virtual_time);
    pc::SimLink* board = sim.get();
    pc::LinkResult traced = pc::open_trace_link(std::move(sim), path, pc::default_size_limit);
    ASSERT_TRUE(traced.link) << traced.error;
    install(std::move(traced.link));
    pc::link()->started();  // the program has its screen: recording begins
    start_up();
    pc::link()->delay(1000);  // a second of load, so the energy registers hold something
    const auto [active, reactive] = read_energy_pair();
    send_frame();
    EXPECT_EQ(board->board().protocol_violations(), 0u);
    const std::vector<Sample> samples = falling_edges(finish());
    EXPECT_EQ(framed(samples, "ic_reg", "miso"), concat({bits_of(active, 24), bits_of(reactive, 24)}));
    EXPECT_EQ(framed(samples, "ic_cmd", "mosi"), (Bits{1, 1, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(framed(samples, "lcd_cs", "mosi").size(), 13u * 8u);
}

// In front of the simulated board the recorder takes the board's short way (its chips' events, a
// lone clock edge drawn at once); in front of any other link, its own. Both draw the same file.
TEST_F(TraceTest, TheSimulatedBoardsShortWayDrawsWhatTheLongWayDraws) {
    std::string bodies[2];
    for (const bool short_way : {false, true}) {
        SCOPED_TRACE(short_way);
        auto sim = std::make_unique<pc::SimLink>(pc::BoardClock::Mode::virtual_time);
        pc::SimLink* board = sim.get();
        pc::LinkResult traced =
            pc::open_trace_link(std::move(sim), path, pc::default_size_limit, short_way ? board : nullptr);
        ASSERT_TRUE(traced.link) << traced.error;
        install(std::move(traced.link));
        pc::link()->started();
        start_up();
        pc::link()->delay(1000);
        read_energy_pair();
        send_frame();
        spi_reset();
        spi_cs();
        spi_start_read(11);  // a single register, then a command cut short
        spi_read_register();
        spi_reset();
        spi_cs();
        spi_clock();
        spi_reset();
        finish();
        const std::string text = read_text(path);
        bodies[short_way] = text.substr(text.find("$enddefinitions"));
    }
    EXPECT_GT(bodies[0].size(), 4000u);
    EXPECT_EQ(bodies[1], bodies[0]);
}

TEST_F(TraceTest, BeforeTheProgramWaitsTheFileHoldsEveryChangeSoFar) {
    test::ScriptedLink* pattern = record();
    pattern->present(active_energy, 24);
    pattern->present(reactive_energy, 24);
    read_energy_pair();
    pc::link()->delay(1);
    const std::string so_far = read_text(path);
    const std::vector<Sample> samples = falling_edges(parse_vcd(so_far));
    EXPECT_EQ(framed(samples, "ic_reg", "miso"), concat({bits_of(active_energy, 24), bits_of(reactive_energy, 24)}));
    send_frame();
    finish();
    EXPECT_TRUE(read_text(path).starts_with(so_far)) << "what was written stays";
}

TEST(TraceTimeLine, IsTheDecimalTimeAtEveryStep) {
    // Steps of whole microseconds (the simulated board's accesses, up to 9 at once) with carries,
    // into new digits too, other steps, times below a microsecond and the widest time.
    const std::vector<uint64_t> times = {0,        1,        999,      1000,     2000,      5000,       9000,
                                         10000,    12000,    99000,    100000,    999999000, 1000000000, 1000001000,
                                         1000003000, 1000003001, 1000004001, 9999999999, 10000000999,
                                         10000001999, 19999999999, 20000001999, 20000010999, 20000019999,
                                         20000028999, 99999998999, 100000007999, 199999999000,
                                         200000000000, 123456799000, 123456801000, 18446744073709551000u,
                                         18446744073709551615u};
    pc::TimeLine line;
    for (const uint64_t t : times) {
        SCOPED_TRACE(t);
        char out[32];
        char* end = line.put(out, t);
        EXPECT_EQ(std::string(out, end), "#" + std::to_string(t) + "\n");
    }
    // Runs of steps of 1 to 9 microseconds through the carries of many digits at once, from times
    // of every width up to the widest whose last microseconds' digits all carry.
    for (const uint64_t start : {uint64_t{0}, uint64_t{999'000}, uint64_t{99'999'990'123}, uint64_t{999'999'999'980'000},
                                 uint64_t{18'446'744'073'599'999'000u}}) {
        uint64_t t = start;
        for (int i = 0; i < 5000; i++, t += 1000 * static_cast<uint64_t>(1 + i % 9)) {
            char out[32];
            char* end = line.put(out, t);
            ASSERT_EQ(std::string(out, end), "#" + std::to_string(t) + "\n") << "from " << start << ", step " << i;
        }
    }
}

TEST_F(TraceTest, SigrokDecodesTheCommandsRegisterWordsAndLcdBytes) {
    if (!on_path("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    test::ScriptedLink* pattern = record();
    pattern->present(active_energy, 24);
    pattern->present(reactive_energy, 24);
    read_energy_pair();
    spi_reset();
    spi_cs();
    spi_start_read(11);
    pattern->present(0x123456, 24);
    spi_read_register();
    send_frame();
    finish();

    const std::string input = "sigrok-cli -I vcd:compress=1 -i '" + path + "' ";
    const std::string ic = run(input +
                               "-P spi:clk=sclk:mosi=mosi:cs=ic_cmd:cs_polarity=active-high:cpha=1:wordsize=9 "
                               "-P spi:clk=sclk:miso=miso:cs=ic_reg:cs_polarity=active-high:cpha=1:wordsize=24 "
                               "-A spi=mosi-data:miso-data 2>&1");
    // sigrok-cli prints each decoder's words in order, the two decoders' interleaved as it pleases.
    std::string commands, registers;
    std::istringstream lines(ic);
    for (std::string line; std::getline(lines, line);) (line.starts_with("spi-1: ") ? commands : registers) += line + "\n";
    EXPECT_EQ(commands, "spi-1: 184\nspi-1: 18B\n");
    EXPECT_EQ(registers, "spi-2: A5C3F0\nspi-2: F1E2D\nspi-2: 123456\n");

    const std::string lcd = run(input + "-P spi:clk=sclk:mosi=mosi:cs=lcd_cs:cs_polarity=active-high:cpha=1 "
                                        "-A spi=mosi-data 2>&1");
    std::string expected = "spi-1: 80\n";
    for (uint8_t byte : glass) {
        char line[16];
        std::snprintf(line, sizeof line, "spi-1: %02X\n", byte);
        expected += line;
    }
    EXPECT_EQ(lcd, expected);
}

TEST_F(TraceTest, GtkwavesConverterReadsTheFile) {
    if (!on_path("vcd2fst")) GTEST_SKIP() << "vcd2fst is not installed (Debian package gtkwave)";
    test::ScriptedLink* pattern = record();
    pattern->present(active_energy, 24);
    read_energy_pair();
    send_frame();
    finish();
    const std::string fst = path + ".fst";
    const std::string output = run("vcd2fst '" + path + "' '" + fst + "' 2>&1; echo status $?");
    struct stat info {};
    const bool converted = ::stat(fst.c_str(), &info) == 0 && info.st_size > 0;
    std::remove(fst.c_str());
    EXPECT_NE(output.find("status 0"), std::string::npos) << output;
    EXPECT_EQ(output.find("rror"), std::string::npos) << output;
    EXPECT_TRUE(converted);
}

TEST_F(TraceTest, TheSizeLimitEndsTheRecordingWithANoteAndTheLinkGoesOn) {
    const uint64_t limit = 8192;
    test::ScriptedLink* pattern = record(limit);
    for (int pass = 0; pass < 20; pass++) read_energy_pair();
    EXPECT_FALSE(trace->recording());
    const uint64_t accesses_before = pattern->access_count();
    read_energy_pair();
    EXPECT_EQ(pattern->access_count(), accesses_before + 176) << "the port works on without the recorder";
    EXPECT_EQ(pc::reached_link(), pattern) << "the recorder has left the chain";
    EXPECT_EQ(pc::link(), trace) << "and is still installed, to be closed with the rest";

    ::testing::internal::CaptureStderr();
    const Vcd vcd = finish();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "4417mtr: trace " + path + ": recording stopped at its size limit of 8192 bytes (MTR_TRACE_LIMIT)\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_LE(static_cast<uint64_t>(info.st_size), limit);
    EXPECT_GT(static_cast<uint64_t>(info.st_size), limit - 512) << "the file is used up to its limit";
    EXPECT_TRUE(vcd.well_formed);
    EXPECT_EQ(vcd.comments_after_definitions,
              (std::vector<std::string>{"recording stopped here: the trace reached its size limit of 8192 bytes "
                                        "(MTR_TRACE_LIMIT)"}));
    const std::string text = read_text(path);
    EXPECT_EQ(text.substr(text.rfind("$comment")),
              "$comment recording stopped here: the trace reached its size limit of 8192 bytes (MTR_TRACE_LIMIT) $end\n");
}

// In front of the simulated board most changes take the short way, which holds the limit too.
TEST_F(TraceTest, TheSizeLimitHoldsOnTheSimulatedBoardsShortWay) {
    const uint64_t limit = 8192;
    auto sim = std::make_unique<pc::SimLink>(pc::BoardClock::Mode::virtual_time);
    pc::SimLink* board = sim.get();
    pc::LinkResult traced = pc::open_trace_link(std::move(sim), path, limit, board);
    ASSERT_TRUE(traced.link) << traced.error;
    trace = static_cast<pc::TraceLink*>(traced.link.get());
    install(std::move(traced.link));
    pc::link()->started();
    start_up();
    for (int pass = 0; pass < 20; pass++) read_energy_pair();
    EXPECT_FALSE(trace->recording());
    EXPECT_EQ(pc::reached_link(), board) << "the recorder has left the chain";

    ::testing::internal::CaptureStderr();
    const Vcd vcd = finish();
    ::testing::internal::GetCapturedStderr();
    const std::string text = read_text(path);
    EXPECT_LE(text.size(), limit);
    EXPECT_GT(text.size(), limit - 512) << "the file is used up to its limit";
    EXPECT_TRUE(vcd.well_formed);
    EXPECT_TRUE(text.ends_with("$comment recording stopped here: the trace reached its size limit of 8192 bytes "
                               "(MTR_TRACE_LIMIT) $end\n"));
}

TEST_F(TraceTest, AFullDiskStopsTheRecordingAndTellsOnlyAtTheEnd) {
    // A file-size limit of 0 fails every write as a full disk would (the trace takes only a
    // regular file, so no /dev/full).
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit none{0, saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &none);
    test::ScriptedLink* pattern = record();
    // Enough traffic to fill the buffer several times over.
    for (int pass = 0; pass < 3000 && trace->recording(); pass++) read_energy_pair();
    EXPECT_FALSE(trace->recording());
    const uint64_t accesses_before = pattern->access_count();
    read_energy_pair();
    EXPECT_EQ(pattern->access_count(), accesses_before + 176);
    EXPECT_EQ(pc::reached_link(), pattern) << "the recorder has left the chain";

    setrlimit(RLIMIT_FSIZE, &saved);  // standard error is captured in a file
    ::testing::internal::CaptureStderr();
    uninstall();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "4417mtr: trace " + path + ": recording stopped after 0 bytes: File too large\n");
}

// Records onto a small file system until it is full, then saves a calibration file beside the trace.
// True when the save worked and the trace ends in its note.
bool fill_a_small_disk(const std::string& folder) {
    const std::string trace_path = folder + "/trace.vcd";
    pc::LinkResult traced =
        pc::open_trace_link(pattern_port(), trace_path, pc::default_size_limit);
    auto* trace = static_cast<pc::TraceLink*>(traced.link.get());
    {
        const test::InstalledLink installed(std::move(traced.link), base);
        pc::link()->started();  // the program has its screen: recording begins
        start_up_lines();
        for (int pass = 0; pass < 100000 && trace->recording(); pass++) {
            spi_reset();
            spi_cs();
            spi_start_read(0);
            spi_read_register();
            spi_read_register();
        }
    }

    const uint8_t calibration[46] = {1, 2, 3};
    pc::FileReplacement file;
    const bool saved = file.open(folder + "/meter.cal") && file.commit(calibration, sizeof calibration);
    const std::string text = read_text(trace_path);
    const bool noted = text.ends_with(
        "$comment recording stopped here: the disk is full, and the rest was dropped to leave room $end\n");
    const Vcd vcd = parse_vcd(text);
    std::fprintf(stderr, "saved %d noted %d well formed %d size %zu\n", saved, noted, vcd.well_formed, text.size());
    const bool gave_back = text.size() + pc::LineFile::room_given_back <= test::small_disk_bytes;
    return saved && noted && vcd.well_formed && gave_back;
}

TEST_F(TraceTest, AFullDiskGivesBackRoomSoTheCalibrationCanStillBeSaved) {
    const std::string folder = temp_path("disk");
    const test::SmallDiskRun run = test::on_a_small_disk(folder, [&folder] { return fill_a_small_disk(folder); });
    if (!run.mounted) GTEST_SKIP() << "needs root to mount a small file system";
    EXPECT_TRUE(run.passed) << run.said;
    EXPECT_NE(run.said.find(": No space left on device; its last part was dropped to leave room on the disk\n"),
              std::string::npos)
        << run.said;
}

TEST_F(TraceTest, AFileThatCannotBeCreatedIsRefusedWithItsName) {
    const pc::LinkResult traced =
        pc::open_trace_link(pattern_port(), "/nonexistent-folder/trace.vcd", pc::default_size_limit);
    EXPECT_FALSE(traced.link);
    EXPECT_EQ(traced.error, "MTR_TRACE=/nonexistent-folder/trace.vcd: cannot write the trace (No such file or "
                            "directory); name a file in a folder you may write to");
}

// The trace never cuts what it must not: the calibration file (by its name or through a link),
// or anything that is not a regular file. Those stay as they were.
TEST_F(TraceTest, PathsThatAreNotANewOrRegularFileAreRefused) {
    std::string made = temp_path("XXXXXX");
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    const std::filesystem::path folder = made;
    const std::string cal = (folder / "meter.cal").string();
    const std::string cal_link = (folder / "cal-link.vcd").string();
    const std::string fifo = (folder / "trace.fifo").string();
    {
        std::ofstream(cal) << "a calibration of 46 bytes, near enough to matter";
    }
    std::filesystem::create_symlink(cal, cal_link);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("MTR_CAL", cal.c_str(), 1);
    struct Case { std::string trace; std::string error; };
    const Case cases[] = {
        {cal, "MTR_TRACE=" + cal + ": that is the calibration file; name another file for the trace"},
        {cal_link, "MTR_TRACE=" + cal_link + ": that is the calibration file; name another file for the trace"},
        {fifo, "MTR_TRACE=" + fifo + ": is a FIFO, not a file; name a new file or a regular one"},
        {folder.string(), "MTR_TRACE=" + folder.string() + ": is a directory, not a file; name a new file or a regular one"},
        {"/dev/null", "MTR_TRACE=/dev/null: is a character device, not a file; name a new file or a regular one"},
    };
    alarm(20);  // an open that waits ends the test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        const pc::LinkResult traced = pc::open_trace_link(pattern_port(), c.trace, pc::default_size_limit);
        EXPECT_FALSE(traced.link);
        EXPECT_EQ(traced.error, c.error);
    }
    alarm(0);
    unsetenv("MTR_CAL");
    EXPECT_EQ(std::filesystem::file_size(cal), 48u);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    std::filesystem::remove_all(folder);
}

TEST(TraceLimit, TakesBytesOrBinaryUnits) {
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    };
    const Case cases[] = {
        {"4096", 4096},   {"256M", 256ull << 20}, {"256m", 256ull << 20}, {"4K", 4096},   {"1G", 1ull << 30},
        {"16g", 16ull << 30}, {"4095", {}},       {"3K", {}},             {"", {}},       {"M", {}},
        {"12MB", {}},     {"1.5G", {}},           {"-1", {}},             {"99999999999999999999", {}},
        {"17179869184G", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pc::parse_size_limit(c.text), c.bytes);
    }
}

class TraceSetting : public TraceTest {
protected:
    void SetUp() override { setenv("MTR_TRACE", path.c_str(), 1); }
    void TearDown() override {
        unsetenv("MTR_TRACE");
        unsetenv("MTR_TRACE_LIMIT");
        unsetenv("MTR_LINK");
        TraceTest::TearDown();
    }
};

TEST_F(TraceSetting, PutsTheRecorderInFrontOfAnyLink) {
    struct Case {
        const char* link;
        bool (*is_inner)(pc::Link*);
    };
    const Case cases[] = {
        {"sim", [](pc::Link* l) { return dynamic_cast<pc::SimLink*>(l) != nullptr; }},
        {"ppdev", [](pc::Link* l) { return dynamic_cast<pc::PpdevLink*>(test::behind_pin_monitor(l)) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        setenv("MTR_LINK", c.link, 1);
        test::ScriptedSystemCalls os;
        const std::unique_ptr<pc::Link> made = pc::select_link(base, 1, os).link;
        const auto* traced = dynamic_cast<pc::TraceLink*>(made.get());
        ASSERT_NE(traced, nullptr);
        EXPECT_TRUE(c.is_inner(traced->inner()));
    }
}

TEST_F(TraceSetting, AnUnusableLimitEndsTheProgramBeforeThePortIsOpened) {
    setenv("MTR_LINK", "ppdev", 1);
    setenv("MTR_TRACE_LIMIT", "lots", 1);
    test::ScriptedSystemCalls os;
    os.echo = true;
    EXPECT_EXIT(test::start_port(base, 1, os), ::testing::ExitedWithCode(2),
                "^4417mtr: MTR_TRACE_LIMIT=lots is not a size; give bytes, or a number with K, M or G, of at least "
                "4K \\(for example 512M\\)\n$");
}

}  // namespace
