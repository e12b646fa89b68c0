// The scenario file (MTR_SIM): a TOML description of the simulated board and its load.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pc/port/link_select.h"
#include "sim/scenario_file.h"
#include "pc/port/sim_link.h"
#include "support/paths.h"
#include "support/program_start.h"

namespace {

std::string example_path() { return std::string(test::source_dir()) + "/examples/board.toml"; }

// A file in a fresh folder of its own, removed again with the fixture.
class ScenarioFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("mtr_scenario_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        ::unsetenv("MTR_SIM");
        ::unsetenv("MTR_LINK");
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::filesystem::path p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }
    std::filesystem::path dir_;
};

TEST(ScenarioDocument, TheExampleFileDescribesTheBuiltInBoard) {
    EXPECT_EQ(sim::load_scenario(example_path()), sim::Scenario::built_in());
}

TEST(ScenarioDocument, EveryKeyIsTaken) {
    const sim::Scenario s = sim::parse_scenario(R"(
v_nom = 120
i_max = 40.5
volt_counts_at_nominal = 1000
wrong_sequence = true
data_in = "stuck_low"

[[phases]]
volts = 121.5
amps = 3
angle_deg = -20.0
hz = 60.0
gain_error = 0.02
connected = true

[[phases]]
volts = 0
amps = 0.0
angle_deg = 180
hz = 59.5
gain_error = -0.03
connected = false

[[phases]]
volts = 119.0
amps = 39.0
angle_deg = 95.5
hz = 60
gain_error = 0
connected = true
)", "all.toml");
    sim::Scenario expected;
    expected.v_nom = 120.0;
    expected.i_max = 40.5;
    expected.volt_counts_at_nominal = 1000.0;
    expected.wrong_sequence = true;
    expected.data_in = sim::Scenario::DataIn::stuck_low;
    expected.phases[0] = {.volts = 121.5, .amps = 3.0, .angle_deg = -20.0, .hz = 60.0, .gain_error = 0.02, .connected = true};
    expected.phases[1] = {.volts = 0.0, .amps = 0.0, .angle_deg = 180.0, .hz = 59.5, .gain_error = -0.03, .connected = false};
    expected.phases[2] = {.volts = 119.0, .amps = 39.0, .angle_deg = 95.5, .hz = 60.0, .gain_error = 0.0, .connected = true};
    EXPECT_EQ(s, expected);
}

TEST(ScenarioDocument, KeysLeftOutKeepTheBuiltInValues) {
    sim::Scenario expected = sim::Scenario::built_in();
    EXPECT_EQ(sim::parse_scenario("", "empty.toml"), expected);

    expected.i_max = 5.0;
    expected.phases[1].connected = false;
    expected.phases[2].amps = 0.5;
    EXPECT_EQ(sim::parse_scenario("i_max = 5\n[[phases]]\n[[phases]]\nconnected = false\n[[phases]]\namps = 0.5\n",
                                 "some.toml"),
              expected);
}

TEST(ScenarioDocument, DataInNames) {
    struct Case { const char* name; sim::Scenario::DataIn value; };
    for (const Case c : {Case{"normal", sim::Scenario::DataIn::normal}, Case{"stuck_high", sim::Scenario::DataIn::stuck_high},
                         Case{"stuck_low", sim::Scenario::DataIn::stuck_low}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::parse_scenario(std::string("data_in = \"") + c.name + "\"", "d.toml").data_in, c.value);
    }
}

TEST(ScenarioDocument, BadValuesAreRefusedNamingFileLineAndKey) {
    struct Case { const char* document; std::vector<std::string> message_has; };
    const Case cases[] = {
        {"v_nom = 230\nvnom = 230\n", {"bad.toml:2:", "vnom", "unknown key", "v_nom, i_max"}},
        {"i_max = 0\n", {"bad.toml:1:", "i_max", "greater than 0", "not 0"}},
        {"i_max = -3.5\n", {"bad.toml:1:", "i_max", "not -3.5"}},
        {"v_nom = \"230\"\n", {"bad.toml:1:", "v_nom", "not a string"}},
        {"v_nom = nan\n", {"bad.toml:1:", "v_nom", "not nan"}},
        {"volt_counts_at_nominal = -1\n", {"bad.toml:1:", "volt_counts_at_nominal", "at least 0"}},
        {"wrong_sequence = 1\n", {"bad.toml:1:", "wrong_sequence", "true or false", "an integer"}},
        {"\n\ndata_in = \"stuck\"\n", {"bad.toml:3:", "data_in", "\"stuck\""}},
        {"data_in = 3\n", {"bad.toml:1:", "data_in", "an integer"}},
        {"[[phases]]\n[[phases]]\n", {"bad.toml:1:", "phases", "three", "2 entries"}},
        {"phases = 3\n", {"bad.toml:1:", "phases", "an integer"}},
        {"[[phases]]\n[[phases]]\namps = -1\n[[phases]]\n", {"bad.toml:3:", "phase 2", "amps", "at least 0"}},
        {"[[phases]]\n[[phases]]\n[[phases]]\nhz = 0\n", {"bad.toml:4:", "phase 3", "hz", "greater than 0"}},
        {"[[phases]]\ngain_error = -1\n[[phases]]\n[[phases]]\n", {"bad.toml:2:", "phase 1", "gain_error", "greater than -1"}},
        {"[[phases]]\nvolt = 230\n[[phases]]\n[[phases]]\n", {"bad.toml:2:", "phase 1", "volt", "unknown key", "volts, amps"}},
        {"[[phases]]\nconnected = \"no\"\n[[phases]]\n[[phases]]\n", {"bad.toml:2:", "connected", "true or false"}},
        {"v_nom = 230\ni_max = = 10\n", {"bad.toml:2:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        try {
            sim::parse_scenario(c.document, "bad.toml");
            ADD_FAILURE() << "accepted";
        } catch (const sim::ScenarioError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find('\n'), std::string::npos) << "one line";
            for (const std::string& part : c.message_has) EXPECT_NE(message.find(part), std::string::npos) << message;
        }
    }
}

TEST_F(ScenarioFile, ReadsAFile) {
    const std::string path = write("board.toml", "v_nom = 240\n");
    EXPECT_EQ(sim::load_scenario(path).v_nom, 240.0);
}

TEST_F(ScenarioFile, AnUnreadableFileNamesItsPathAndWhy) {
    struct Case { std::string path; std::string why; };
    const Case cases[] = {
        {(dir_ / "missing.toml").string(), "No such file or directory"},
        {dir_.string(), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            sim::load_scenario(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const sim::ScenarioError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("cannot read " + c.path), std::string::npos) << message;
            EXPECT_NE(message.find(c.why), std::string::npos) << message;
        }
    }
}

TEST_F(ScenarioFile, TheSimulatedLinkTakesTheBoardFromMtrSim) {
    ::setenv("MTR_SIM", write("board.toml", "i_max = 20\nwrong_sequence = true\n").c_str(), 1);
    const auto link = pc::select_link(0x378, 1, pc::os_port()).link;
    auto* sim_link = dynamic_cast<pc::SimLink*>(link.get());
    ASSERT_NE(sim_link, nullptr);
    sim::Scenario expected = sim::Scenario::built_in();
    expected.i_max = 20.0;
    expected.wrong_sequence = true;
    EXPECT_EQ(sim_link->board().scenario(), expected);
}

TEST_F(ScenarioFile, WithoutMtrSimTheBoardIsTheBuiltInOne) {
    ::unsetenv("MTR_SIM");
    const auto link = pc::select_link(0x378, 1, pc::os_port()).link;
    auto* sim_link = dynamic_cast<pc::SimLink*>(link.get());
    ASSERT_NE(sim_link, nullptr);
    EXPECT_EQ(sim_link->board().scenario(), sim::Scenario::built_in());
}

using ScenarioFileDeathTest = ScenarioFile;

TEST_F(ScenarioFileDeathTest, ABadFileEndsTheProgramWithOneLineAndStatusTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string bad = write("bad.toml", "v_nom = 230\namps = 5\n");
    ::setenv("MTR_SIM", bad.c_str(), 1);
    EXPECT_EXIT(test::start_port(0x378, 1), ::testing::ExitedWithCode(2),
                "^4417mtr: MTR_SIM: [^\n]*bad.toml:2: amps: unknown key[^\n]*unset MTR_SIM[^\n]*\n$");
    ::setenv("MTR_SIM", (dir_ / "none.toml").c_str(), 1);
    EXPECT_EXIT(test::start_port(0x378, 1), ::testing::ExitedWithCode(2),
                "^4417mtr: MTR_SIM: cannot read [^\n]*none.toml: No such file or directory[^\n]*\n$");
}

}  // namespace
