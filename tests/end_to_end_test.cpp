// The built program in a real terminal (tmux), as a person runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/paths.h"
#include "support/tmux_session.h"

namespace {

TEST(EndToEnd, WithoutArgumentsTheUsageIsShownAndTheProgramEndsWithStatusZero) {
    if (!std::filesystem::exists(test::binary_path())) {
        GTEST_SKIP() << "the program has not been built at " << test::binary_path();
    }
    const std::string home = testing::TempDir();
    test::TmuxOptions options;
    options.environment = {{"XDG_CONFIG_HOME", home}};
    test::TmuxSession session({test::binary_path()}, options);
    ASSERT_TRUE(session.started());
    EXPECT_TRUE(session.wait_for_text("Usage : 4417mtr <portnum> </s>")) << session.capture();
    const std::optional<int> status = session.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "still running:\n" << session.capture();
    EXPECT_EQ(*status, 0);
    const std::string screen = session.capture();
    EXPECT_NE(screen.find("Usage : 4417mtr <portnum> </s>\n"
                          "        <portnum>   = 1 or 2 (lpt port number)\n"
                          "        < /s>       = Force a meter setup\n"),
              std::string::npos)
        << screen;
}

}  // namespace
