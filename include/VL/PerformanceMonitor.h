#pragma once

#include "VL/Export.h"

namespace VL {

// Running statistics of sampled values and of the intervals between their timestamps. Not
// synchronised: one thread uses each monitor.
class VL_EXPORT PerformanceMonitor {
  public:
    struct That;

    PerformanceMonitor();
    explicit PerformanceMonitor(That* that);  // adopts the record
    ~PerformanceMonitor();
    PerformanceMonitor(const PerformanceMonitor&) = delete;
    PerformanceMonitor& operator=(const PerformanceMonitor&) = delete;

    // A sample stamped with getTimestampNow().
    void addSample(double value);
    void addSampleWithTimestamp(double timestampSeconds, double value);

    int numSamples() const;
    double meanValue() const;
    // 0 while there are no samples.
    double minValue() const;
    double maxValue() const;
    double meanPeriod() const;
    // 0 while there are no samples; with a single sample still the starting extremes.
    double minPeriod() const;
    double maxPeriod() const;
    double periodOfLastSample() const;
    double timestampOfFirstSample() const;
    double valueOfLastSample() const;
    // Last minus first timestamp; 0 before the first sample.
    double samplingPeriodInSeconds() const;
    // Samples (not intervals) per second over the span; 0 below two samples.
    double averageFpsFromFrameCount() const;

    // Starts counting afresh; the next sample's interval is measured from the last sample.
    void startNewSequenceFromLastSample();

  private:
    That* that;
};

}  // namespace VL
