// convert_24bits: a difference of two 24-bit energy readings, brought the short way round.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "meter/PC_SPI.h"

namespace {

TEST(Convert24Bits, BringsDifferencesIntoTheSigned24BitRange) {
    struct Case { int32_t value; int32_t expected; };
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {-1, -1},
        {16 - 16777200, 32},         // forwards across the wrap
        {16777200 - 16, -32},        // backwards across the wrap
        {8388607, 8388607},          // the largest change kept as it is
        {-8388607, -8388607},
        {8388608, -8388608},         // both ends of the result range occur
        {-8388608, 8388608},
        {16777215, -1},              // the extremes of a difference of two readings
        {-16777215, 1},
        {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max() - 16777216},
        {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 16777216},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value);
        EXPECT_EQ(convert_24bits(c.value), c.expected);
    }
}

}  // namespace
