/*
 * Checks the running statistics that VL::PerformanceMonitor keeps over timestamped samples:
 * extremes and means of the values, and the same for the periods between neighbouring samples.
 * Most tests pass timestamps by hand, in seconds, so the expected figures are exact; the last one
 * uses the real clock. The order of calls matters, since a period is measured from the sample
 * before.
 */
#include "VL/PerformanceMonitor.h"
#include "VL/Timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

// Compares bits because NaN is unequal to itself and isnan would accept other NaN patterns too.
bool isUnknown(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits == 0xFFF8000000000000ull;
}

TEST(PerformanceMonitor, StartsEmpty) {
    VL::PerformanceMonitor monitor;
    EXPECT_EQ(monitor.numSamples(), 0);
    EXPECT_EQ(monitor.minValue(), 0);
    EXPECT_EQ(monitor.maxValue(), 0);
    EXPECT_EQ(monitor.minPeriod(), 0);
    EXPECT_EQ(monitor.maxPeriod(), 0);
    EXPECT_EQ(monitor.samplingPeriodInSeconds(), 0);
    EXPECT_EQ(monitor.averageFpsFromFrameCount(), 0);
    EXPECT_TRUE(isUnknown(monitor.timestampOfFirstSample()));
    EXPECT_TRUE(isUnknown(monitor.valueOfLastSample()));
    EXPECT_TRUE(isUnknown(monitor.periodOfLastSample()));
}

TEST(PerformanceMonitor, OneSample) {
    VL::PerformanceMonitor monitor;
    monitor.addSampleWithTimestamp(10.0, 4.5);
    EXPECT_EQ(monitor.numSamples(), 1);
    EXPECT_EQ(monitor.minValue(), 4.5);
    EXPECT_EQ(monitor.maxValue(), 4.5);
    EXPECT_EQ(monitor.meanValue(), 4.5);
    EXPECT_EQ(monitor.samplingPeriodInSeconds(), 0);
    EXPECT_EQ(monitor.averageFpsFromFrameCount(), 0);
    EXPECT_TRUE(std::isnan(monitor.periodOfLastSample()));
    // After one sample there is no period yet, and the extremes hold their starting values, chosen
    // so that the first period replaces both. An empty monitor reports 0 instead, so these two are
    // meaningful from the second sample on.
    EXPECT_EQ(monitor.minPeriod(), kLargest);
    EXPECT_EQ(monitor.maxPeriod(), -kLargest);
    EXPECT_EQ(monitor.timestampOfFirstSample(), 10.0);
}

TEST(PerformanceMonitor, ValuesAndIntervals) {
    VL::PerformanceMonitor monitor;
    monitor.addSampleWithTimestamp(0, 3);
    monitor.addSampleWithTimestamp(1, 1);
    monitor.addSampleWithTimestamp(2, 8);
    EXPECT_EQ(monitor.numSamples(), 3);
    EXPECT_EQ(monitor.samplingPeriodInSeconds(), 2);
    // Three samples over 2 seconds give 1.5; counting the two intervals instead would give 1.
    EXPECT_EQ(monitor.averageFpsFromFrameCount(), 1.5) << "the sample count over the span";
    EXPECT_EQ(monitor.meanPeriod(), 1);
    EXPECT_EQ(monitor.periodOfLastSample(), 1);
    EXPECT_EQ(monitor.meanValue(), 4);
    EXPECT_EQ(monitor.minValue(), 1);
    EXPECT_EQ(monitor.maxValue(), 8);
    EXPECT_EQ(monitor.valueOfLastSample(), 8);

    monitor.addSampleWithTimestamp(2.5, std::nan(""));  // a NaN value moves no extreme
    EXPECT_EQ(monitor.minValue(), 1);
    EXPECT_EQ(monitor.maxValue(), 8);
    // The NaN sample still counts in time: 2.5 - 2 = 0.5 is the new shortest period, and the mean
    // becomes 2.5 seconds over three periods.
    EXPECT_EQ(monitor.minPeriod(), 0.5);
    EXPECT_EQ(monitor.maxPeriod(), 1);
    EXPECT_NEAR(monitor.meanPeriod(), 2.5 / 3, 1e-15);
}

TEST(PerformanceMonitor, NewSequenceMeasuresFromTheLastSample) {
    VL::PerformanceMonitor monitor;
    monitor.addSampleWithTimestamp(0, 1);
    monitor.addSampleWithTimestamp(2, 1);
    // The count returns to 0 but the last timestamp, 2, stays as the start. The next sample, at 3,
    // therefore has a period of 1 at once, unlike the first sample of a new monitor.
    monitor.startNewSequenceFromLastSample();
    EXPECT_EQ(monitor.numSamples(), 0);
    EXPECT_EQ(monitor.timestampOfFirstSample(), 2);
    monitor.addSampleWithTimestamp(3, 7);
    EXPECT_EQ(monitor.numSamples(), 1);
    EXPECT_EQ(monitor.periodOfLastSample(), 1);
    EXPECT_EQ(monitor.meanValue(), 7);
    monitor.addSampleWithTimestamp(4, 9);
    // Two samples, at 3 and 4, over the span from 2 to 4 give 2 / 2 = 1.
    EXPECT_EQ(monitor.averageFpsFromFrameCount(), 1);
    EXPECT_EQ(monitor.meanPeriod(), 1);
    // The earlier value 1 would be the minimum had the old extremes been kept.
    EXPECT_EQ(monitor.minValue(), 7);
}

TEST(PerformanceMonitor, SameTimestampsGiveAnInfiniteRate) {
    VL::PerformanceMonitor monitor;
    monitor.addSampleWithTimestamp(5, 1);
    monitor.addSampleWithTimestamp(5, 1);
    // Two samples over a span of 0 seconds: the division goes through and yields infinity, which
    // callers have to handle.
    EXPECT_TRUE(std::isinf(monitor.averageFpsFromFrameCount()));
}

TEST(PerformanceMonitor, AddSampleStampsWithTheClock) {
    VL::PerformanceMonitor monitor;
    const double before = VL::getTimestampNow();
    monitor.addSample(2);
    const double after = VL::getTimestampNow();
    // The stamp must lie between two readings of the same clock; equality is allowed because
    // neighbouring readings may coincide.
    EXPECT_GE(monitor.timestampOfFirstSample(), before);
    EXPECT_LE(monitor.timestampOfFirstSample(), after);
}

}  // namespace
