// The depth road's outputs pinned to the bit on a rendered pair at the default 240 x 240 grid: a
// digest of every output float of the default run, of both sides densified one after the other
// and in parallel, and of the planar densifier, recorded from the straightforward implementation.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../float_digest.h"
#include "../rendered_stereo.h"
#include "passthrough/pipeline/depth_from_stereo.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

GrayCameraImage grey(const cv::Mat& mat) {
    GrayCameraImage image;
    image.allocate(mat.cols, mat.rows);
    for (int r = 0; r < mat.rows; ++r) std::memcpy(image.row(r), mat.ptr(r), mat.cols);
    image.info.intrinsics =
        VL::Intrinsics(mat.cols, mat.rows, 150.f, 150.f, mat.cols / 2.f, mat.rows / 2.f, 0, 0, 0, 0, 0);
    return image;
}

struct Pinned {
    std::string name;
    std::function<void(O&)> tune;
    uint64_t left, right;
};

TEST(DepthRoadBits, RunsGiveThePinnedBits) {
    const testing::RenderedStereoPair pair =
        testing::renderStereoPair(240, 240, testing::standardScenes(240, 240)[1].planes);
    const GrayCameraImage left = grey(pair.left), right = grey(pair.right);
    const Pinned cases[] = {
        {"defaults", [](O&) {}, 0xccf389439ee132feull, 0x14650fb0739d0383ull},
        {"both sides in turn", [](O& o) { o.computeRightDepth = 1; }, 0xccf389439ee132feull,
         0x248ae3caac45e78full},
        {"both sides in parallel",
         [](O& o) {
             o.computeRightDepth = 1;
             o.densifySidesInParallel = 1;
         },
         0xccf389439ee132feull, 0xa0ff89c6837733baull},
        {"planar densifier", [](O& o) { o.postprocessingFilter = O::FilterPlanarBilateral; },
         0x09b88098079b1b54ull, 0x14650fb0739d0383ull},
    };
    for (const Pinned& c : cases) {
        O options;
        c.tune(options);
        DepthFromStereo pipeline(options);
        pipeline.state->baselineMm = 64.0f;
        kv::Affine3x4 pose;
        pose.setIdentity();
        DepthRunInput input;
        input.leftImage = &left;
        input.rightImage = &right;
        input.pose = &pose;
        DepthImage leftDepth, rightDepth;
        DepthRunOutput output;
        output.leftDepth = &leftDepth;
        output.rightDepth = &rightDepth;
        // The second run blends with the first where the solver's temporal reuse allows it.
        for (int k = 0; k < 2; ++k) {
            input.timestamp = 1.0 + k;
            ASSERT_EQ(pipeline.state->run(input, output, nullptr), DepthProduced) << c.name;
        }
        EXPECT_EQ(testing::floatDigest(leftDepth), c.left) << c.name;
        EXPECT_EQ(testing::floatDigest(rightDepth), c.right) << c.name;
    }
}

}  // namespace
}  // namespace norvik
