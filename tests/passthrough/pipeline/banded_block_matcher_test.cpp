// The banded match against cv::StereoBM on the whole image, bit for bit, over sizes, thread counts
// and the settings that change how far a pixel's result reaches; odd heights meet the prefilter's
// unpaired last row, and a speckle filter makes the match of a band differ from the whole one's.
// One matcher serves every case, so a case also meets the bands' buffers of the one before it: with
// no valid region the matcher writes nothing, and the caller's values must survive.
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "../rendered_stereo.h"
#include "passthrough/pipeline/banded_block_matcher.h"

namespace norvik {
namespace {

struct Case {
    const char* name;
    cv::Size size;
    int threads;
    int prefilterType;
    int prefilterSize;
    int blockSize;
    int disp12MaxDiff;
    int speckleWindow;
    int numDisparities = 64;
    int minDisparity = 0;
};

TEST(BandedBlockMatcher, GivesTheWholeImageMatch) {
    constexpr int kSobel = cv::StereoBM::PREFILTER_XSOBEL;
    const Case cases[] = {
        {"defaults, the pipeline's grid", {336, 240}, 4, kSobel, 9, 15, -1, 0},
        {"no valid region", {336, 240}, 4, kSobel, 9, 15, -1, 0, 336},
        {"defaults, three bands", {336, 240}, 3, kSobel, 9, 15, -1, 0},
        {"odd height", {250, 171}, 4, kSobel, 9, 15, -1, 0},
        {"odd last band", {336, 240}, 4, kSobel, 9, 9, -1, 0},
        {"left-right check that never rejects", {336, 240}, 5, kSobel, 9, 9, 1000000, 0, 64, -8},
        {"normalized prefilter, wide block",
         {120, 97},
         7,
         cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE,
         21,
         21,
         -1,
         0},
        {"speckle filter", {200, 40}, 4, kSobel, 9, 15, -1, 50},
    };
    const int saved = cv::getNumThreads();
    BandedBlockMatcher matcher;
    for (const Case& c : cases) {
        const testing::RenderedStereoPair pair = testing::renderStereoPair(
            c.size.width, c.size.height, testing::standardScenes(c.size.width, c.size.height)[1].planes);
        cv::setNumThreads(c.threads);
        const cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(c.numDisparities, c.blockSize);
        bm->setMinDisparity(c.minDisparity);
        bm->setPreFilterType(c.prefilterType);
        bm->setPreFilterSize(c.prefilterSize);
        bm->setDisp12MaxDiff(c.disp12MaxDiff);
        bm->setSpeckleWindowSize(c.speckleWindow);
        bm->setSpeckleRange(c.speckleWindow > 0 ? 16 : 0);
        cv::Mat whole(c.size, CV_16SC1, cv::Scalar(7));
        bm->compute(pair.left, pair.right, whole);
        // The first case twice: the second call reuses the bands' matchers and outputs.
        for (int k = 0; k < (&c == cases ? 2 : 1); ++k) {
            cv::Mat banded(c.size, CV_16SC1, cv::Scalar(7));
            matcher.compute(*bm, pair.left, pair.right, banded);
            ASSERT_EQ(banded.type(), CV_16SC1) << c.name;
            ASSERT_EQ(banded.size(), whole.size()) << c.name;
            EXPECT_EQ(cv::norm(banded, whole, cv::NORM_INF), 0.0) << c.name;
        }
    }
    cv::setNumThreads(saved);
}

}  // namespace
}  // namespace norvik
