// The console's formatting of printf-style calls gives the C library's text byte for byte, the
// formats it takes itself (plain text, %%, %s, %f with a width and a precision) as well as those it
// leaves to vsnprintf.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pc/console/console.h"
#include "pc/console/formatted_text.h"

namespace {

std::string formatted(const char* format, ...) PC_PRINTF_LIKE(1, 2);
std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const pc::FormattedText text(format, args);
    va_end(args);
    return std::string(text.text());
}

std::string by_library(const char* format, ...) PC_PRINTF_LIKE(1, 2);
std::string by_library(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vector<char> text(4096);
    const int length = std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return std::string(text.data(), static_cast<size_t>(length));
}

// One number in each format the program writes numbers in, and a few it does not.
void expect_as_library(double value) {
    for (const char* format : {"Active :%10.3f\n", "Volt :%10.0f\n", "Freq :%3.2f\n", "%5.3f\n", "epc= %f\n", "%.f",
                               "%1.1f", "%12.9f|", "%+.2f", "%010.3f", "%-8.1f|", "% .3f", "%#.0f", "%.300f"}) {
        ASSERT_EQ(formatted(format, value), by_library(format, value)) << format << " of " << value;
    }
}

TEST(FormattedText, NumbersAsTheCLibraryWritesThem) {
    // Ties in decimal that are no ties in binary, exact ties (to even), signs, zeros, widths
    // overflowed, the largest and smallest values.
    for (const double value : {0.0, -0.0, 0.5, 1.5, 2.5, 230.5, 231.5, 0.0005, -0.0005, 0.125, 0.375, 49.995, 50.005,
                               229.96875, 12345678.9, -1e-9, 1e15 + 0.5, 123456789012345678.0, 1e300, -1e300,
                               std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        expect_as_library(value);
    }
    // Values of every size the live screen shows, at random.
    std::mt19937_64 random(4417);
    std::uniform_real_distribution<double> exponent(-8.0, 12.0);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    for (int i = 0; i < 20'000; i++) expect_as_library(mantissa(random) * std::pow(10.0, exponent(random)));
}

TEST(FormattedText, TextAndStringsAsTheCLibraryWritesThem) {
    const std::string row(79, 'x');
    const std::string too_long(300, 'y');  // beyond the buffer
    struct Case { const char* format; const char* text; };
    for (const Case c : {Case{"%s", "No Phase Error "}, Case{"%s\n", ""}, Case{"Phase%s=", "2"}, Case{"100%% %s%%", "ok"},
                         Case{"\a%s\n\r\t\b", "Meter not setup."}, Case{"%s", row.c_str()}, Case{"%s", too_long.c_str()},
                         Case{"%-54s|", "left"}, Case{"%20s|", "right"}, Case{"%.3s", "cut short"}}) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(formatted(c.format, c.text), by_library(c.format, c.text));
    }
    EXPECT_EQ(formatted("writing data to meter.cal                             \n"),
              "writing data to meter.cal                             \n");
    EXPECT_EQ(formatted("%s", too_long.c_str()), too_long);
    EXPECT_EQ(formatted("%s|%s", row.c_str(), too_long.c_str()), row + "|" + too_long);
    // Mixed with the conversions left to the C library.
    EXPECT_EQ(formatted("Phase%d= %s %5.3f %lu", 3, "x", 0.25, 500869ul), "Phase3= x 0.250 500869");
    EXPECT_EQ(formatted("%ld counts, %s", 70000l, "beyond"), "70000 counts, beyond");
}

}  // namespace
