/*
 * Keeps running statistics of a stream of timestamped values: count, mean, extremes, and the same
 * for the periods between neighbouring samples. Samples are folded into one record as they arrive
 * and are not stored, so memory use stays constant. The getters read that record, and starting a
 * new sequence resets the totals but carries the last timestamp over.
 */
#include "VL/PerformanceMonitor.h"

#include "VL/Timing.h"
#include "core/math/nan.h"

#include <cmath>
#include <limits>

namespace VL {

struct PerformanceMonitor::That {
    static constexpr double kLargest = std::numeric_limits<double>::max();

    double sampleCount = 0;
    double meanValue = 0;
    // The extremes start at the opposite ends of the range, so that the first finite sample
    // replaces both.
    double minValue = kLargest;
    double maxValue = -kLargest;
    double periodCount = 0;
    double meanPeriod = 0;
    double minPeriod = kLargest;
    double maxPeriod = -kLargest;
    double firstTimestamp = kv::unknownDouble();
    double lastTimestamp = kv::unknownDouble();
    double lastValue = kv::unknownDouble();
    double lastPeriod = kv::unknownDouble();

    int count() const { return static_cast<int>(sampleCount); }
};

PerformanceMonitor::PerformanceMonitor() : that(new That) {}

PerformanceMonitor::PerformanceMonitor(That* adopted) : that(adopted) {}

PerformanceMonitor::~PerformanceMonitor() {
    delete that;
}

void PerformanceMonitor::addSample(double value) {
    addSampleWithTimestamp(getTimestampNow(), value);
}

// Timestamps are in seconds when they come from addSample. A NaN value leaves the extremes alone,
// because its comparisons are false, but turns the mean into NaN until the next restart.
void PerformanceMonitor::addSampleWithTimestamp(double t, double v) {
    That& s = *that;
    if (std::isnan(s.firstTimestamp)) s.firstTimestamp = t;
    s.sampleCount += 1;
    // Incremental mean without a stored sum: for 2 and then 4 it goes from 2 to 2 + (4 - 2) / 2 =
    // 3.
    s.meanValue += (v - s.meanValue) / s.sampleCount;
    if (s.minValue > v) s.minValue = v;
    if (v > s.maxValue) s.maxValue = v;
    // The very first sample has no predecessor and so adds no period.
    if (!std::isnan(s.lastTimestamp)) {
        const double p = t - s.lastTimestamp;
        const double n = s.periodCount;
        // Here n is still the number of earlier periods: 0.1 followed by 0.3 gives (1 * 0.1 + 0.3)
        // / 2 = 0.2.
        s.meanPeriod = (n * s.meanPeriod + p) / (n + 1);
        s.periodCount = n + 1;
        if (s.minPeriod > p) s.minPeriod = p;
        if (p > s.maxPeriod) s.maxPeriod = p;
        s.lastPeriod = p;
    }
    s.lastValue = v;
    s.lastTimestamp = t;
}

int PerformanceMonitor::numSamples() const {
    return that->count();
}
double PerformanceMonitor::meanValue() const {
    return that->meanValue;
}
double PerformanceMonitor::minValue() const {
    // Without samples the field still holds its starting extreme, which must not reach the caller.
    return that->count() <= 0 ? 0 : that->minValue;
}
double PerformanceMonitor::maxValue() const {
    return that->count() <= 0 ? 0 : that->maxValue;
}
double PerformanceMonitor::meanPeriod() const {
    return that->meanPeriod;
}
double PerformanceMonitor::minPeriod() const {
    return that->count() <= 0 ? 0 : that->minPeriod;
}
double PerformanceMonitor::maxPeriod() const {
    return that->count() <= 0 ? 0 : that->maxPeriod;
}
double PerformanceMonitor::periodOfLastSample() const {
    return that->lastPeriod;
}
double PerformanceMonitor::timestampOfFirstSample() const {
    return that->firstTimestamp;
}
double PerformanceMonitor::valueOfLastSample() const {
    return that->lastValue;
}

double PerformanceMonitor::samplingPeriodInSeconds() const {
    // NaN marks a monitor that has never had a sample.
    if (std::isnan(that->firstTimestamp)) return 0;
    return that->lastTimestamp - that->firstTimestamp;
}

double PerformanceMonitor::averageFpsFromFrameCount() const {
    const int count = that->count();
    if (count < 2) return 0;
    return count / (that->lastTimestamp - that->firstTimestamp);
}

void PerformanceMonitor::startNewSequenceFromLastSample() {
    That& s = *that;
    s.sampleCount = 0;
    s.meanValue = 0;
    s.periodCount = 0;
    s.meanPeriod = 0;
    s.minValue = That::kLargest;
    s.maxValue = -That::kLargest;
    s.minPeriod = That::kLargest;
    s.maxPeriod = -That::kLargest;
    // The last sample becomes the time origin, so the next one still yields a period across the
    // restart. If there was no sample yet, NaN is copied and the next sample sets the origin as
    // usual.
    s.firstTimestamp = s.lastTimestamp;
}

}  // namespace VL
