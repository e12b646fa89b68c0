// The program's owner on each way out: return from main, exit(1) after a failed save, and SIGTERM.
// Each time the console gives the terminal back first and the port's link is let go after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pc/console/console.h"
#include "pc/console/console_backend.h"
#include "pc/port/port.h"
#include "pc/program.h"

namespace {

// The port's link as the owner sees it; when it is let go it says on standard error whether the
// terminal on standard input had its normal modes back by then.
class WitnessLink final : public pc::Link {
public:
    ~WitnessLink() override {
        termios modes{};
        const bool given_back = tcgetattr(STDIN_FILENO, &modes) == 0 && (modes.c_lflag & ICANON) != 0;
        std::fputs(given_back ? "port let go after the terminal was given back\n"
                              : "port let go while the terminal was still taken\n",
                   stderr);
    }
    void write_data(uint8_t) override {}
    uint8_t read_data() override { return 0xFF; }
    uint8_t read_status() override { return 0xFF; }
    void write_control(uint8_t) override {}
    uint8_t read_control() override { return 0xFF; }
};

// A pseudo-terminal of 80 x 25 in its normal modes; the program under test takes it as its standard
// input and output.
class WayOut : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");  // the child must use this very pseudo-terminal
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        ioctl(master_, TIOCSWINSZ, &size);
        tcgetattr(slave_, &normal_);
    }
    void TearDown() override {
        close(slave_);
        close(master_);
    }

    // In the child: the program started as main starts it, on the pseudo-terminal.
    void start(pc::Program& program) const {
        dup2(slave_, STDIN_FILENO);
        dup2(slave_, STDOUT_FILENO);
        setenv("TERM", "xterm-256color", 1);
        pc::install_link(std::make_unique<WitnessLink>(), 0x378);
        program.open_port(0x378, 1, pc::os_port());
        program.open_screen();
        pc::printf("the live screen");
    }

    void expect_normal_modes_back() const {
        termios after{};
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_lflag, normal_.c_lflag);
        EXPECT_EQ(after.c_iflag, normal_.c_iflag);
    }

    int master_ = -1;
    int slave_ = -1;
    termios normal_{};
};

constexpr const char* in_order = "^port let go after the terminal was given back\n";

TEST_F(WayOut, ReturnFromMain) {
    EXPECT_EXIT(
        {
            {
                pc::Program program;
                start(program);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), std::string(in_order) + "$");
    expect_normal_modes_back();
}

TEST_F(WayOut, ExitAfterAFailedSave) {
    EXPECT_EXIT(
        {
            pc::Program program;
            start(program);
            pc::exit_with_message("Cannot open output file.\n", 1);
        },
        testing::ExitedWithCode(1), std::string(in_order) + "Cannot open output file.\n$");
    expect_normal_modes_back();
}

TEST_F(WayOut, Sigterm) {
    EXPECT_EXIT(
        {
            pc::Program program;
            start(program);
            std::raise(SIGTERM);
            for (;;) pc::kbhit();  // the measurement loop, which takes the signal at its next poll
        },
        testing::KilledBySignal(SIGTERM), std::string(in_order) + "$");
    expect_normal_modes_back();
}

TEST_F(WayOut, AFailedStartLetsThePortGoWithItsLine) {
    EXPECT_EXIT(
        {
            pc::Program program;
            pc::install_link(std::make_unique<WitnessLink>(), 0x378);
            program.open_port(0x378, 1, pc::os_port());
            setenv("TERM", "no-such-terminal", 1);
            dup2(slave_, STDIN_FILENO);
            dup2(slave_, STDOUT_FILENO);
            program.open_screen();
        },
        testing::ExitedWithCode(2), "^port let go after the terminal was given back\n4417mtr: [^\n]*no-such-terminal");
}

}  // namespace
