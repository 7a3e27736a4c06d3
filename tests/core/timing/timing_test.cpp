/*
 * Checks the clock, date-text, float-comparison and clock-offset helpers against hand-worked
 * values and against the machine's real clock. The tests share no state and can run in any order.
 * Those that read the real clock compare within tolerances, while the counter conversion and the
 * offset estimate are compared exactly.
 */
#include "core/timing/timing.h"

#include "VL/ClockSynchronizerToHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

namespace {

// The division rounds down to whole microseconds: 17 extra ticks of 100 ns are 1.7 microseconds
// and add just 1. The last case has a counter of 10 ticks a second, so 15 ticks are 1.5 s.
TEST(Timing, CounterBecomesWholeMicroseconds) {
    struct Case {
        int64_t counter, frequency, microseconds;
    } cases[] = {
        {999, 1000000000, 0},  // below one microsecond does not show
        {1999, 1000000000, 1},
        {3000000000123456789, 1000000000, 3000000000123456},
        // A 10 MHz counter (100 ns ticks) after three years: scaling the whole counter by
        // 10^9 would overflow.
        {1000000000000007, 10000000, 100000000000000},
        {1000000000000017, 10000000, 100000000000001},
        {15, 10, 1500000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kv::counterToMicroseconds(c.counter, c.frequency), c.microseconds)
            << c.counter << " / " << c.frequency;
    }
}

TEST(Timing, ClocksAgreeAndAdvanceInMicroseconds) {
    const double seconds = VL::getTimestampNow();
    const double milliseconds = kv::monotonicTimeMilliseconds();
    // Seconds are microseconds times 0.001 twice; milliseconds are microseconds times 0.001.
    const double microsecondsFromSeconds = seconds / 0.001 / 0.001;
    // A clock that kept fractions of a microsecond would miss the nearest whole number by far more
    // than this tolerance, which covers floating-point rounding.
    EXPECT_NEAR(microsecondsFromSeconds, std::round(microsecondsFromSeconds), 1e-3);
    // Both clocks must count from the same origin. The 50 ms cover the time between the two
    // readings.
    EXPECT_NEAR(milliseconds, seconds * 1000, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double later = VL::getTimestampNow();
    // The upper bound also catches a wrong unit: a clock in milliseconds would advance by about 20
    // here.
    EXPECT_GE(later - seconds, 0.019);
    EXPECT_LT(later - seconds, 5.0);
}

TEST(Timing, LocalTimeFormatting) {
    const std::string date = VL::formattedStringFromLocaltime("%Y-%m-%d_%H-%M-%S");
    ASSERT_EQ(date.size(), 19u) << date;
    std::tm parsed{};
    ASSERT_NE(strptime(date.c_str(), "%Y-%m-%d_%H-%M-%S", &parsed), nullptr);
    EXPECT_NEAR(static_cast<double>(std::mktime(&parsed)), static_cast<double>(std::time(nullptr)), 5);
    EXPECT_EQ(VL::formattedStringFromLocaltime("plain text"), "plain text");
    // strftime returns 0 both for an empty result and for a buffer that is too small, so empty and
    // very long formats are cases of their own.
    EXPECT_EQ(VL::formattedStringFromLocaltime(""), "");
    EXPECT_EQ(VL::formattedStringFromLocaltime(std::string(1000, 'x')), std::string(1000, 'x'));
}

// The tolerance lies between 1.19e-7, one float step above 1, and 2.4e-7. NaN equals nothing,
// itself included.
TEST(Timing, FloatEquals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float a, b;
        bool equal;
    } cases[] = {
        {1.0f, 1.0f + 1e-7f, true}, {1.0f, 1.001f, false}, {0.0f, 1.1920929e-7f, true},
        {0.0f, 2.4e-7f, false},     {-3.0f, -3.0f, true},  {nan, nan, false},
        {nan, 1.0f, false},
    };
    for (const Case& c : cases) EXPECT_EQ(VL::floatEquals(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(ClockSynchronizerToHost, PublishesTheUpperMedian) {
    struct Case {
        std::vector<double> samples;
        double offset;
    } cases[] = {
        {{5, 1, 3, 2}, 3},
        {{4}, 4},
        {{2, 1}, 2},
        {{0.5, -0.25, 0.125}, 0.125},
        // NaN offsets sort last instead of breaking the sort.
        {{std::nan(""), 3, 1, std::nan(""), 2}, 3},
    };
    for (const Case& c : cases) {
        VL::ClockSynchronizerToHost sync;
        EXPECT_FALSE(sync.offsetReady.load());
        sync.samples = c.samples;
        // The result is element n / 2 of the sorted samples, not an average: {1, 2, 3, 5} gives
        // element 2, which is 3. NaNs count towards n, so five samples with two NaNs give 3,
        // although the median of the three numbers is 2.
        sync.estimateClockOffset();
        EXPECT_TRUE(sync.offsetReady.load());
        EXPECT_EQ(sync.offset.load(), c.offset);
    }
    VL::ClockSynchronizerToHost empty;
    // Without samples nothing is published: the flag stays false and the offset stays NaN.
    empty.estimateClockOffset();
    EXPECT_FALSE(empty.offsetReady.load());
    EXPECT_TRUE(std::isnan(empty.offset.load()));
}

}  // namespace
