// The banded match against cv::StereoBM on the whole image, bit for bit, over sizes, thread counts
// and the settings that change how far a pixel's result reaches; odd heights meet the prefilter's
// unpaired last row.
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "../rendered_stereo.h"
#include "passthrough/pipeline/banded_block_matcher.h"

namespace norvik {
namespace {

struct Setting {
    const char* name;
    int prefilterType;
    int prefilterSize;
    int blockSize;
    int disp12MaxDiff;
    int speckleWindow;
};

TEST(BandedBlockMatcher, GivesTheWholeImageMatch) {
    const Setting settings[] = {
        {"defaults", cv::StereoBM::PREFILTER_XSOBEL, 9, 15, -1, 0},
        {"normalized prefilter, wide", cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE, 21, 21, -1, 0},
        {"left-right check", cv::StereoBM::PREFILTER_XSOBEL, 9, 9, 1, 0},
        {"speckle filter", cv::StereoBM::PREFILTER_XSOBEL, 9, 15, -1, 50},
    };
    const int saved = cv::getNumThreads();
    for (const cv::Size size :
         {cv::Size(336, 240), cv::Size(250, 171), cv::Size(200, 40), cv::Size(120, 97)}) {
        const testing::RenderedStereoPair pair = testing::renderStereoPair(
            size.width, size.height, testing::standardScenes(size.width, size.height)[1].planes);
        for (const Setting& s : settings)
            for (const int threads : {1, 3, 4, 7}) {
                cv::setNumThreads(threads);
                const cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(64, s.blockSize);
                bm->setPreFilterType(s.prefilterType);
                bm->setPreFilterSize(s.prefilterSize);
                bm->setDisp12MaxDiff(s.disp12MaxDiff);
                bm->setSpeckleWindowSize(s.speckleWindow);
                bm->setSpeckleRange(s.speckleWindow > 0 ? 16 : 0);
                cv::Mat whole, banded;
                bm->compute(pair.left, pair.right, whole);
                BandedBlockMatcher matcher;
                // Twice: the second call reuses the bands' matchers and outputs.
                for (int k = 0; k < 2; ++k) {
                    matcher.compute(*bm, pair.left, pair.right, banded);
                    ASSERT_EQ(banded.type(), CV_16SC1);
                    ASSERT_EQ(banded.size(), whole.size());
                    EXPECT_EQ(cv::norm(banded, whole, cv::NORM_INF), 0.0)
                        << s.name << " at " << size << " on " << threads << " threads";
                }
            }
    }
    cv::setNumThreads(saved);
}

}  // namespace
}  // namespace norvik
