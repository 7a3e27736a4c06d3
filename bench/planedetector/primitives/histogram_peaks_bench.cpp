// Smoothing of a 200-bin height histogram side by side with cv::filter2D and the same kernel
// (0.25, 0.5, 1, 0.5, 0.25) with zero borders.
#include "planedetector/primitives/histogram_peaks.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "../../support/side_by_side.h"

namespace {

void BM_SmoothHistogramVsFilter2D(benchmark::State& state) {
    std::vector<float> counts(200);
    // A repeatable pattern of whole numbers from 0 to 22, starting 0, 14, 5, 19, so neighbouring
    // bins differ clearly.
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = float((i * 37) % 23);
    // Wraps the vector's memory without copying, so both sides read the same counts; resizing
    // counts would leave row dangling.
    const cv::Mat row(1, int(counts.size()), CV_32F, counts.data());
    const cv::Mat kernel = (cv::Mat_<float>(1, 5) << 0.25f, 0.5f, 1.0f, 0.5f, 0.25f);
    std::vector<float> ours;
    cv::Mat reference;
    auto smoothOurs = [&] { ours = kv::smoothHistogram(counts); };
    auto smoothReference = [&] {
        // The anchor (-1, -1) centres the kernel and the constant border counts bins beyond the
        // ends as zero. Bin 0 becomes 1 * 0 + 0.5 * 14 + 0.25 * 5 = 8.25.
        cv::filter2D(row, reference, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
    };
    smoothOurs();
    smoothReference();
    for (int i = 0; i < row.cols; ++i)
        if (std::fabs(ours[size_t(i)] - reference.at<float>(0, i)) > 1e-4f) {
            std::fprintf(stderr, "bin %d: ours %f, filter2D %f\n", i, double(ours[size_t(i)]),
                         double(reference.at<float>(0, i)));
            std::abort();
        }
    kv::bench::runSideBySide(state, smoothOurs, smoothReference);
}
BENCHMARK(BM_SmoothHistogramVsFilter2D)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
