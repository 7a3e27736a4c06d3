/*
 * Checks how bin counts are smoothed and how the strongest bin is then picked. Smoothing is
 * compared with hand-worked values and with an OpenCV filter; picking runs through a table of edge
 * cases. The last test joins the two: it smooths once, then picks repeatedly, marking each result
 * as taken so that the next pick moves on.
 */
#include "planedetector/primitives/histogram_peaks.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

namespace kv {
namespace {

TEST(SmoothHistogram, WeightsAndBorders) {
    // The weights are 0.25, 0.5, 1, 0.5, 0.25. Bins outside the input count as zero and nothing is
    // rescaled: bin 0 gets 0.5 * 8 + 0.25 * 8 = 6, and a lone 4 stays 4.
    EXPECT_EQ(smoothHistogram({0, 8, 8, 0, 0, 0}), (std::vector<float>{6, 12, 12, 6, 2, 0}));
    EXPECT_EQ(smoothHistogram({0, 4, 0, 4, 0}), (std::vector<float>{2, 5, 4, 5, 2}));
    EXPECT_TRUE(smoothHistogram({}).empty());
    EXPECT_EQ(smoothHistogram({4}), (std::vector<float>{4}));

    std::vector<float> counts(50);
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = float((i * 37) % 11);
    cv::Mat reference;
    const cv::Mat kernel = (cv::Mat_<float>(1, 5) << 0.25f, 0.5f, 1.0f, 0.5f, 0.25f);
    cv::filter2D(cv::Mat(counts).reshape(1, 1), reference, CV_32F, kernel, cv::Point(-1, -1), 0,
                 cv::BORDER_CONSTANT);
    const std::vector<float> ours = smoothHistogram(counts);
    for (size_t i = 0; i < counts.size(); ++i) EXPECT_NEAR(ours[i], reference.at<float>(0, int(i)), 1e-5f);
}

TEST(PickHistogramPeak, Table) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // An empty taken list means no bin is taken. In the first row bins 1 and 2 tie at 12 and also
    // over three bins, 30 each, but over five bins they sum to 36 and 38, so bin 2 wins.
    struct Case {
        const char* name;
        std::vector<float> values;
        std::vector<bool> taken;
        float minimum;
        int expected;
    } cases[] = {
        {"tie decided by the wider window", {6, 12, 12, 6, 2, 0}, {}, 10, 2},
        {"single strongest bin", {0, 3, 9, 3, 0}, {}, 1, 2},
        {"equal to the minimum is a peak", {0, 5, 3, 0}, {}, 5, 1},
        {"just below the minimum is not", {0, 5, 3, 0}, {}, 5.0001f, -1},
        {"outer bins are never peaks", {50, 1, 2, 60}, {}, 0, 2},
        {"two bins", {9, 9}, {}, 0, -1},
        {"no bins", {}, {}, 0, -1},
        {"taken bins are skipped", {0, 9, 5, 0}, {false, true, false, false}, 0, 2},
        {"NaN bins are skipped", {0, nan, 5, 0}, {}, 0, 2},
        {"ties that never part give the lowest", {2, 5, 4, 5, 2}, {}, 0, 1},
        {"a NaN minimum with no candidate bin", {9, 9}, {}, nan, -1},
        {"a minus-infinity candidate meets a minus-infinity minimum", {0, -inf, 0}, {}, -inf, 1},
        {"minus-infinity candidates tie", {0, -inf, -inf, 0}, {}, -inf, 1},
        {"minus infinity is below every finite minimum", {0, -inf, 0}, {}, -FLT_MAX, -1},
    };
    for (const Case& c : cases) {
        const std::vector<bool> taken = c.taken.empty() ? std::vector<bool>(c.values.size(), false) : c.taken;
        EXPECT_EQ(pickHistogramPeak(c.values, taken, c.minimum), c.expected) << c.name;
    }
}

TEST(PickHistogramPeak, SuccessivePeaks) {
    const std::vector<float> smoothed = smoothHistogram({0, 8, 8, 0, 0, 6, 0, 0});
    std::vector<bool> taken(smoothed.size(), false);
    std::vector<int> peaks;
    // Smoothing gives 6, 12, 12, 7.5, 5, 6, 3, 1.5. Bins 1 to 5 reach the minimum of 5, so five
    // picks succeed before -1 ends the loop; bin 0 also holds 6 but is an outer bin.
    for (int peak = pickHistogramPeak(smoothed, taken, 5); peak >= 0;
         peak = pickHistogramPeak(smoothed, taken, 5)) {
        peaks.push_back(peak);
        taken[size_t(peak)] = true;
    }
    EXPECT_EQ(peaks.front(), 2);
    EXPECT_EQ(peaks.size(), 5u);
}

}  // namespace
}  // namespace kv
