/*
 * These tests check a search that finds horizontal planes by trying many heights and voting for
 * those with a low residual. The first ones call single stages with hand-made data: choosing
 * candidates from a residual curve, finding peaks, and keeping a time window of votes. The scene
 * tests run whole image sequences of a rendered room through process and look at the vote window
 * and at the fused height per bin, which share their indices. Repeated runs must agree exactly, so
 * the starting values of the bins have to be reproducible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VL/VisualLogging.h"
#include "sensor/visual/visual_logger.h"
#include "planedetector/brute_force/brute_force_height_search.h"
#include "planedetector/primitives/inverse_variance_fusion.h"
#include "planedetector/patch_tracking_plane_detector.h"
#include "../../support/rendered_room.h"
#include "../../support/scene_walks.h"

namespace kv {
namespace {

using Search = BruteForceHeightSearch;

const test::PinholeCamera kSmallCamera{225, 225, 160, 120, 320, 240};

GrayCameraImage timedImage(double time) {
    // The texture is the same at every call, so frames differ only in their time and stand for a
    // still camera.
    return test::toCameraImage(test::noiseTexture(320, 240, 5), kSmallCamera, time, false);
}

Search::Curve curveOf(const std::vector<float>& residuals) {
    Search::Curve curve;
    // Entry i sits at height 0.5 + 0.02 i. In a grid from 0 with step 0.02, entry 2 is 0.54 m in
    // bin 27 and entry 6 is 0.62 m in bin 31.
    for (std::size_t i = 0; i < residuals.size(); ++i) curve.emplace_back(0.5f + 0.02f * i, residuals[i]);
    return curve;
}

TEST(BruteForceHeightSearch, CandidateRule) {
    // One residual curve with its expected outcome: votes pairs a bin with its weight, and kept
    // lists the heights in the order in which the returned map yields them.
    struct Case {
        const char* name;
        std::vector<float> residuals;
        int candidatesPerSample;
        std::vector<std::pair<int, float>> votes;
        std::vector<float> kept;
    };
    // A minimum votes with the smallest residual divided by its own, so 12 against a best of 10
    // gives 10 / 12. A dip in a curve of only four entries, or a minimum at the very end, counts
    // for nothing. All minima vote whatever candidatesPerSample says; the setting limits only what
    // is kept. Kept heights come lowest residual first, and two equal residuals leave just one
    // entry, the first height. A residual of 0 must weigh 1 instead of dividing zero by zero.
    const std::vector<Case> cases = {
        {"four entries", {20, 10, 5, 10}, 1, {}, {}},
        {"falls to its end", {30, 25, 20, 15, 10, 5}, 1, {}, {}},
        {"a clear minimum", {30, 20, 10, 20, 30}, 1, {{27, 1.0f}}, {0.54f}},
        {"equal residuals", {30, 20, 10, 20, 30, 20, 10, 20, 30}, -1, {{27, 1.0f}, {31, 1.0f}}, {0.54f}},
        {"0 keeps one", {30, 20, 12, 20, 30, 20, 10, 20, 30}, 0, {{27, 10.0f / 12.0f}, {31, 1.0f}}, {0.62f}},
        {"-1 keeps all",
         {30, 20, 12, 20, 30, 20, 10, 20, 30},
         -1,
         {{27, 10.0f / 12.0f}, {31, 1.0f}},
         {0.62f, 0.54f}},
        {"a zero residual weighs 1", {30, 20, 0, 20, 30}, 1, {{27, 1.0f}}, {0.54f}},
    };
    for (const Case& c : cases) {
        PatchTrackingPlaneDetectorSettings settings;
        settings.candidatesPerSample = c.candidatesPerSample;
        Search search(settings);
        // The stage is called without process, so the grid is made by hand; it has the same 100
        // bins as the histogram below.
        search.heightGrid = std::make_unique<HeightGrid>(0.0f, 2.0f, 0.02f);
        Search::FrameHistogram histogram{0, 0.0f, 2.0f, 0.02f, std::vector<float>(100, 0.0f)};
        const Search::CandidateMap kept = search.candidatesOf(curveOf(c.residuals), histogram);
        // Bins without an expected vote must stay at 0, so a stray vote fails the case too.
        std::vector<float> expected(100, 0.0f);
        for (const auto& vote : c.votes) expected[vote.first] = vote.second;
        for (int i = 0; i < 100; ++i)
            EXPECT_FLOAT_EQ(histogram.bins[i], expected[i]) << c.name << " bin " << i;
        ASSERT_EQ(kept.size(), c.kept.size()) << c.name;
        std::size_t i = 0;
        for (const auto& entry : kept) EXPECT_FLOAT_EQ(entry.second, c.kept[i++]) << c.name;
    }
}

TEST(BruteForceHeightSearch, PeaksSkipPlateausAndTheFirstPeaksNeighbours) {
    PatchTrackingPlaneDetectorSettings settings;
    settings.peaksPerUpdate = 2;
    settings.minPeakWeight = 1.0f;
    Search search(settings);
    search.heightGrid = std::make_unique<HeightGrid>(0.0f, 0.4f, 0.02f);
    // Two equal neighbours form a plateau, and neither stands above the other, so no peak is
    // reported.
    search.heightGrid->bins[5] = search.heightGrid->bins[6] = 4.0f;
    EXPECT_TRUE(search.findPeaks().empty());
    search.heightGrid->bins.assign(20, 0.0f);
    search.heightGrid->bins[5] = 4.0f;
    // Bin 6 outweighs bin 12 by 3.9 to 2.0, yet the second peak must be bin 12 because bin 6
    // touches the first peak.
    search.heightGrid->bins[6] = 3.9f;
    search.heightGrid->bins[12] = 2.0f;
    const Search::PeakMap peaks = search.findPeaks();
    ASSERT_EQ(peaks.size(), 2u);
    // A peak is keyed by its bin and holds the height of the bin's centre: (5 + 0.5) * 0.02 =
    // 0.11.
    EXPECT_FLOAT_EQ(peaks.begin()->second, 0.11f);
    EXPECT_EQ(std::next(peaks.begin())->first, 12);
}

TEST(BruteForceHeightSearch, StartingBinsKeyframesAndTheWindow) {
    // Two separate searches with default settings show that the scattered starting means are the
    // same for each instance.
    Search first{PatchTrackingPlaneDetectorSettings()}, second{PatchTrackingPlaneDetectorSettings()};
    first.process(timedImage(10.0), test::roomPathPose(0, true), nullptr);
    second.process(timedImage(10.0), test::roomPathPose(0, true), nullptr);
    ASSERT_EQ(first.heightBins->size(), 200u);
    for (std::size_t i = 0; i < 200; ++i) {
        EXPECT_EQ((*first.heightBins)[i].mean, (*second.heightBins)[i].mean);
        // A variance of 10000 is a spread of 100 m, wide enough to mean that nothing is known yet;
        // the scene test below uses it to recognise bins that were never fused.
        EXPECT_EQ((*first.heightBins)[i].variance, 10000.0f);
        EXPECT_TRUE(std::fabs((*first.heightBins)[i].mean) <= 100.0f);
    }
    // Fusing into a fresh bin gives almost exactly the observation.
    Search::HeightBin bin = (*first.heightBins)[0];
    // The observation has a precision of 1e4 against 1e-4 for the fresh bin. The old mean counts
    // only about 1e-8, so even a start at 100 m shifts the result by no more than about 1e-6.
    fuseInverseVariance(bin.mean, bin.variance, 1.2f, 1e-4f);
    EXPECT_NEAR(bin.mean, 1.2f, 1e-5f);
    EXPECT_NEAR(bin.variance, 1e-4f, 1e-8f);

    // A still camera keeps its one keyframe until it expires; that frame becomes the next one.
    for (double t : {10.5, 15.0}) first.process(timedImage(t), test::roomPathPose(0, true), nullptr);
    EXPECT_EQ(first.keyframes.size(), 1u);
    // Keyframes are keyed by time in milliseconds. At 15.0 s the first one is exactly 5 s old and
    // still valid.
    EXPECT_EQ(first.keyframes.begin()->first, 10000);
    // Now the age is 5.1 s, so the old keyframe goes and this frame takes its place.
    first.process(timedImage(15.1), test::roomPathPose(0, true), nullptr);
    ASSERT_EQ(first.keyframes.size(), 1u);
    EXPECT_EQ(first.keyframes.begin()->first, 15100);

    // A repeated key leaves the window sum at its value once that key expires.
    Search window{PatchTrackingPlaneDetectorSettings()};
    window.heightGrid = std::make_unique<HeightGrid>(0.0f, 0.4f, 0.02f);
    Search::FrameHistogram votes{10000, 0.0f, 0.4f, 0.02f, std::vector<float>(20, 0.0f)};
    votes.bins[3] = 0.7f;
    window.addFrameHistogram(votes);
    window.addFrameHistogram(votes);
    // Both additions count although they share the key 10000: 0.7 + 0.7 = 1.4.
    EXPECT_FLOAT_EQ(window.heightGrid->bins[3], 1.4f);
    // This histogram is 6 s later and has no votes, so it only pushes the older ones out of the
    // window. Reaching 0 requires both additions to be taken back.
    Search::FrameHistogram later{16000, 0.0f, 0.4f, 0.02f, std::vector<float>(20, 0.0f)};
    window.addFrameHistogram(later);
    EXPECT_EQ(window.heightGrid->bins[3], 0.0f);
}

// Keeps the last image posted to each window. The shared pointers hold the images after the search
// that drew them is gone.
class RecordingSink : public VisualLogSink {
  public:
    std::map<std::string, std::shared_ptr<RgbaCameraImage>> posts;
    void showRgbaImage(std::shared_ptr<RgbaCameraImage> image, std::string window) override {
        posts[window] = std::move(image);
    }
};

// Copies of the search's results, since the search itself ends with runScene.
struct SceneResult {
    std::vector<float> window;
    std::vector<Search::HeightBin> bins;
    float min = 0.0f, step = 0.0f;
};

SceneResult runScene(bool flat, int frames, bool debug = false) {
    // The floor lies at 1.21 m, the height against which the scene tests compare. The flat option
    // is what sets apart the room whose floor should give no match.
    test::RoomOptions options;
    options.floorHeight = 1.21;
    options.flatFloor = flat;
    const std::vector<cv::Mat>& images = test::roomPathImages(options, kSmallCamera, frames);
    PatchTrackingPlaneDetectorSettings settings;
    settings.mode = 1;
    settings.showDebugImages = debug;
    Search search(settings);
    for (int k = 0; k < frames; ++k) {
        // Image, pose and time must come from the same index k, or the frames no longer fit the
        // camera path.
        const Affine3x4 pose = test::roomPathPose(k);
        search.process(test::toCameraImage(images[k], kSmallCamera, test::roomFrameTime(k), false), pose,
                       nullptr);
    }
    return {search.heightGrid->bins, *search.heightBins, search.heightGrid->min, search.heightGrid->step};
}

// The floor's bin leads the window from frame 1 and its fused mean is within 2 cm from frame 6.
constexpr int kSceneFrames = test::sceneWalkFrames(30, 12);

TEST(BruteForceHeightSearchScene, TheFloorBinLeadsTheWindowTheSameWayTwice) {
    const SceneResult first = runScene(false, kSceneFrames);
    // Truncation gives the bin that contains 1.21 m, counted from the lower end of the grid.
    const int floorBin = static_cast<int>((1.21f - first.min) / first.step);
    const auto largest = std::max_element(first.window.begin(), first.window.end()) - first.window.begin();
    // A tolerance of 0 asks for the very same bin.
    EXPECT_LE(std::abs(static_cast<int>(largest) - floorBin), 0);
    // The window only tells which bin leads; the precise height is the fused mean stored under the
    // same index.
    const Search::HeightBin& bin = first.bins[static_cast<std::size_t>(largest)];
    EXPECT_NEAR(bin.mean, 1.21, 0.02);
    std::printf(
        "mode 1, floor 1.21 m: window peak bin %ld (floor bin %d), fused mean %.4f m (error %.4f m)\n",
        static_cast<long>(largest), floorBin, bin.mean, std::fabs(bin.mean - 1.21));
    // A second, newly built search over the same frames must match bit for bit, in votes as well
    // as in fused means.
    const SceneResult second = runScene(false, kSceneFrames);
    EXPECT_EQ(first.window, second.window);
    for (std::size_t i = 0; i < first.bins.size(); ++i) EXPECT_EQ(first.bins[i].mean, second.bins[i].mean);
}

TEST(BruteForceHeightSearchScene, AUniformFloorIsNeverFusedNearTheFloor) {
    // Without texture on the floor, a wrong height matches about as well as the right one, so no
    // reliable minimum can form there.
    const SceneResult flat = runScene(true, kSceneFrames);
    const int floorBin = static_cast<int>((1.21f - flat.min) / flat.step);
    // Noise votes somewhere, but nothing near the floor is ever fused.
    for (int b = floorBin - 5; b <= floorBin + 5; ++b)
        EXPECT_EQ(flat.bins[static_cast<std::size_t>(b)].variance, 10000.0f);
}

TEST(BruteForceHeightSearch, DebugWindows) {
    RecordingSink sink;
    // The logger is a shared instance and the sink is local to this test, so it has to be detached
    // before the sink goes out of scope. The verbosity is set back as well, so that later tests do
    // not draw.
    VisualLogger::instance().setSink(&sink);
    VL::setVisualLoggingVerbosity(2);
    // Only the posted images matter here, so the result is dropped; three frames are enough for
    // every window to appear.
    runScene(false, 3, true);
    VisualLogger::instance().setSink(nullptr);
    VL::setVisualLoggingVerbosity(0);
    for (const char* window :
         {"Horizontal Planes", "Brute Force Search", "Inlier Samples", "Global Histogram",
          "Current Frame Histogram", "Inlier Samples Height Std", "Global Planes Height Std"})
        EXPECT_EQ(sink.posts.count(window), 1u) << window;
    // The widths are fixed per window, so a changed layout shows up here.
    EXPECT_EQ(sink.posts["Brute Force Search"]->width, 250);
    EXPECT_EQ(sink.posts["Current Frame Histogram"]->width, 400);
    EXPECT_EQ(sink.posts["Global Planes Height Std"]->width, 20);
    // Fresh bins have a spread beyond 1 m: the ramp's end, and no green mark.
    const KVVector4<std::uint8_t> fresh = sink.posts["Global Planes Height Std"]->row(0)[0];
    // Row 0 belongs to a bin that is still unfused: its variance of 10000 is a spread of 100 m.
    EXPECT_EQ(fresh.w, 1);
    EXPECT_EQ(sink.posts["Global Planes Height Std"]->row(0)[15].y, 0);
}

}  // namespace
}  // namespace kv
