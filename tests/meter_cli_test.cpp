// The command line: port selection, the setup switch and the usage text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter/4417MTR.h"
#include "meter/PC_SPI.h"
#include "support/meter_fixture.h"

namespace {

using test::MeterFixture;

class CommandLine : public MeterFixture {};

TEST_F(CommandLine, Table) {
    struct Case {
        std::vector<const char*> args;
        uint16_t port;
        bool setup;  // the setup screen ran instead of loading meter.cal
    };
    const Case cases[] = {
        {{"1"}, 0x378, false},
        {{"2", "/s"}, 0x278, true},
        {{"1", "/S"}, 0x378, false},
        {{"1", "/s", "x"}, 0x378, false},
        {{"1", "/s "}, 0x378, false},
        {{"a"}, 0x278, false},
        {{"65537"}, 0x378, false},
        {{"-1"}, 0x278, false},
        {{"+1"}, 0x378, false},
        {{"  1x"}, 0x378, false},
        {{"2"}, 0x278, false},
        {{"0"}, 0x278, false},
    };
    for (const Case& c : cases) {
        std::string line = "4417mtr";
        for (const char* a : c.args) line += std::string(" '") + a + "'";
        SCOPED_TRACE(line);
        restart_board();
        save_cal(1234);
        port = 0;
        if (c.setup) type_keys(" 230 10 1000\r ");
        type_keys("q");
        std::vector<const char*> argv = {"4417mtr"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run(argv), 0);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(thresh.act, c.setup ? 500869 : 1234);
        EXPECT_EQ(screen_row(0), c.setup ? "Please enter:" : "");
        EXPECT_TRUE(keys_used_up());
        // The bench's board hangs on the first port.
        EXPECT_EQ(pc::stray_accesses() == 0, c.port == 0x378);
    }
}

TEST_F(CommandLine, NoArgumentPrintsUsageAndTouchesNothing) {
    testing::internal::CaptureStdout();
    const int status = run_without_link({"4417mtr"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "\nUsage : 4417mtr <portnum> </s>\n"
              "        <portnum>   = 1 or 2 (lpt port number)\n"
              "        < /s>       = Force a meter setup\n");
    EXPECT_EQ(pc::link(), nullptr) << "no printer port was opened";
    EXPECT_EQ(polls(), 0);
}

TEST_F(CommandLine, StartUpWritesTheIdleLinesInOrder) {
    save_cal(1234);
    type_keys("q");
    record_accesses();
    ASSERT_EQ(run({"4417mtr", "1"}), 0);
    const auto& log = recorded();
    ASSERT_GE(log.size(), 6u);
    using test::PortAccess;
    // spi_out(0x0E), the control register, then spi_reset's four writes.
    EXPECT_EQ(log[0], (PortAccess{PortAccess::Kind::write, 0x378, 0xF1}));
    EXPECT_EQ(log[1], (PortAccess{PortAccess::Kind::write, 0x37A, 0x04}));
    for (size_t i = 2; i < 6; i++) EXPECT_EQ(log[i], (PortAccess{PortAccess::Kind::write, 0x378, 0xF1})) << i;
}

}  // namespace
