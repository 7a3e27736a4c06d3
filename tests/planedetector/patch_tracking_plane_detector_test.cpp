/*
 * Checks the settings of the plane detector and the class that hands frames to the selected mode.
 * The settings tests pin the defaults, then read JSON into fresh settings and look at which fields
 * changed and how odd values are converted. The routing test replaces the real modes with a
 * recording one, supplied through the detector's factory argument, so it sees which calls, masks
 * and listener events get through. Mode 4 is the special case in both the routing and the mask
 * test: it alone receives masks and multi-camera frames.
 */
#include "planedetector/patch_tracking_plane_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "planedetector/detector_settings.h"
#include "roomlayout/room_layout_estimation_that.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace kv {
namespace {

// Other tests calculate with these defaults, for example 200 height bins from the range of -2 to 2
// m in steps of 0.02 m, so a changed default can break them too. Comparing whole lists prints all
// values at once when one differs.
TEST(DetectorSettings, Defaults) {
    const PatchTrackingPlaneDetectorSettings s;
    EXPECT_FALSE(s.showDebugImages || s.showDebugDetails || s.logTimings || s.discardInvalidSamples ||
                 s.skipCandidateSearch);
    EXPECT_TRUE(s.downwardRaysOnly && s.useSearchWindow && s.updateMatchedPlane && s.alternateRefinement);
    const std::vector<std::int32_t> ints = {s.debugReferenceTime,    s.mode,
                                            s.referenceStrategy,     s.sampleSelection,
                                            s.sampleCount,           s.patchSize,
                                            s.histogramUpdatePeriod, s.triangulationMethod,
                                            s.patchComparison,       s.candidatesPerSample,
                                            s.peaksPerUpdate,        s.histogramWeighting,
                                            s.searchWindow};
    EXPECT_EQ(ints, (std::vector<std::int32_t>{-1, 4, 0, 1, 25, 25, 5, 3, 2, 1, 1, 0, 3}));
    const std::vector<float> floats = {
        s.referenceLifetime,    s.newReferenceDistance,    s.newReferenceAngle, s.newReferenceInterval,
        s.heightRangeMin,       s.heightRangeMax,          s.heightBinSize,     s.minHeightBelowCamera,
        s.maxHeightBelowCamera, s.heightSweepStep,         s.minPeakCount,      s.minPeakWeight,
        s.inlierTolerance,      s.stereoHeightSigma,       s.convergenceSigma,  s.minRayAngleBelowHorizon,
        s.planeMatchTolerance,  s.heightAgreementTolerance};
    EXPECT_EQ(floats, (std::vector<float>{5.0f, 0.1f, 15.0f, 0.3f, -2.0f, 2.0f, 0.02f, 0.25f, 1.5f, 0.02f,
                                          20.0f, 10.0f, 0.05f, 0.02f, 0.01f, 30.0f, 0.05f, 0.02f}));
}

// A parse error fails the test but does not stop it, so the caller still goes on with whatever
// value the parser returned.
Json parsed(const std::string& text) {
    std::string error;
    const Json value = Json::parse(text, error);
    EXPECT_TRUE(error.empty()) << error;
    return value;
}

// Fractions are cut toward zero, so 2.9 becomes 2 and -7.9 becomes -7 rather than -8. A value of
// the wrong type under a number key does not keep the default but becomes 0. Name fields behave
// the other way round: an unknown name or a plain number leaves the default in place.
TEST(DetectorSettings, ReaderTable) {
    struct Case {
        const char* json;
        std::function<bool(const PatchTrackingPlaneDetectorSettings&)> check;
    } cases[] = {
        {R"({"referenceLifetime": 2})", [](const auto& s) { return s.referenceLifetime == 2.0f; }},
        {R"({"sampleCount": 2.9})", [](const auto& s) { return s.sampleCount == 2; }},
        {R"({"patchSize": -7.9})", [](const auto& s) { return s.patchSize == -7; }},
        {R"({"minPeakCount": "12"})", [](const auto& s) { return s.minPeakCount == 0.0f; }},
        {R"({"histogramUpdatePeriod": true})", [](const auto& s) { return s.histogramUpdatePeriod == 0; }},
        {R"({"convergenceSigma": 0.5, "stereoHeightSigma": 0.25, "heightAgreementTolerance": 0.125})",
         [](const auto& s) {
             return s.convergenceSigma == 0.5f && s.stereoHeightSigma == 0.25f &&
                    s.heightAgreementTolerance == 0.125f;
         }},
        {R"({"sampleSelection": "semanticMask"})", [](const auto& s) { return s.sampleSelection == 2; }},
        {R"({"sampleSelection": "fixedGrid"})", [](const auto& s) { return s.sampleSelection == 0; }},
        {R"({"sampleSelection": "noSuchName"})", [](const auto& s) { return s.sampleSelection == 1; }},
        {R"({"sampleSelection": 2})", [](const auto& s) { return s.sampleSelection == 1; }},
        {R"({"keyframingStrategy": "poseChange"})", [](const auto& s) { return s.referenceStrategy == 0; }},
        {R"({"SampleCount": 3, "mode": 1, "showDebugImages": true})",
         [](const auto& s) { return s.sampleCount == 25 && s.mode == 4 && !s.showDebugImages; }},
        {R"([{"sampleCount": 3}])", [](const auto& s) { return s.sampleCount == 25; }},
        {R"(7)", [](const auto& s) { return s.sampleCount == 25; }},
    };
    for (const Case& c : cases) {
        PatchTrackingPlaneDetectorSettings settings;
        // Reading reports success for each row, even for an array or a bare number, so the return
        // value does not tell whether any field was set. Keys must match in case, and neither the
        // mode nor the debug switch can be set this way.
        EXPECT_TRUE(readPatchTrackingPlaneDetectorSettings(settings, parsed(c.json)));
        EXPECT_TRUE(c.check(settings)) << c.json;
    }
}

TEST(DetectorSettings, BuiltInRoomLayoutConfigurationReachesFiveFields) {
    const Json configuration(builtInRoomLayoutConfiguration());
    PatchTrackingPlaneDetectorSettings s;
    readPatchTrackingPlaneDetectorSettings(s, configuration["patchTrackingPlaneDetectorConfig"]);
    EXPECT_EQ(s.referenceStrategy, 1);
    EXPECT_EQ(s.minRayAngleBelowHorizon, 40.0f);
    EXPECT_EQ(s.newReferenceInterval, 0.2f);
    EXPECT_EQ(s.maxHeightBelowCamera, 2.0f);
    EXPECT_EQ(s.minHeightBelowCamera, 0.75f);
    EXPECT_EQ(s.referenceLifetime, 5.0f) << "members without a key change nothing else";
    EXPECT_EQ(s.sampleCount, 25);
    EXPECT_EQ(s.heightRangeMax, 2.0f);
}

// Records what the facade forwards to it.
struct RecordingMode : DetectorMode {
    // Not owned. The log must outlive this object, because the destructor still writes to it.
    std::vector<std::string>* calls;
    explicit RecordingMode(std::vector<std::string>* log) : calls(log) {}
    void process(const GrayCameraImage& image, const Affine3x4&, const GrayCameraImage* mask) override {
        // The widths identify the images: 8 for the camera image and 3 for the mask. A null mask
        // adds nothing to the text, which is how the test tells a withheld mask from a forwarded
        // one.
        calls->push_back("process " + std::to_string(image.width) +
                         (mask ? " mask " + std::to_string(mask->width) : ""));
        // Sends an event back so that the test can count whether the detector's listener reached
        // the mode.
        if (listener) listener->planeRemoved(7);
    }
    void processMultiCamera(const MultiCameraColorFrame&, const Affine3x4&, const GrayCameraImage&) override {
        calls->push_back("multi");
    }
    ~RecordingMode() override { calls->push_back("destroyed"); }
};

struct CountingListener : DetectedPlaneListener {
    int removed = 0;
    void planeAdded(const HorizontalPlane&) override {}
    void planeUpdated(const HorizontalPlane&) override {}
    void planeRemoved(std::uint64_t) override { ++removed; }
};

// Modes 1 to 3 get the frame without its mask and no multi-camera frames, mode 4 gets everything,
// and the values 0 and 5 on either side of the range build no mode and ignore all calls.
TEST(PatchTrackingPlaneDetector, RoutesFramesToTheSelectedMode) {
    GrayCameraImage image, mask;
    image.allocate(8, 2);
    mask.allocate(3, 1);
    Affine3x4 pose;
    const MultiCameraColorFrame stereo;
    for (std::int32_t mode : {0, 1, 2, 3, 4, 5}) {
        std::vector<std::string> calls;
        std::vector<std::int32_t> built;
        PatchTrackingPlaneDetectorSettings settings;
        settings.mode = mode;
        CountingListener listener;
        {
            // The factory notes which mode number it was asked for. The detector lives in its own
            // block, so it is destroyed before the checks and the entry "destroyed" proves that it
            // releases its mode.
            PatchTrackingPlaneDetector detector(
                settings, [&](std::int32_t m, const PatchTrackingPlaneDetectorSettings&) {
                    built.push_back(m);
                    return std::unique_ptr<DetectorMode>(new RecordingMode(&calls));
                });
            detector.setListener(&listener);
            detector.process(image, pose, mask);
            detector.processMultiCamera(stereo, pose, mask);
        }
        if (mode < 1 || mode > 4) {
            EXPECT_TRUE(built.empty()) << mode;
            EXPECT_TRUE(calls.empty()) << mode;
            EXPECT_EQ(listener.removed, 0);
        } else if (mode == 4) {
            EXPECT_EQ(calls, (std::vector<std::string>{"process 8 mask 3", "multi", "destroyed"}));
        } else {
            EXPECT_EQ(built, (std::vector<std::int32_t>{mode}));
            EXPECT_EQ(calls, (std::vector<std::string>{"process 8", "destroyed"})) << mode;
            EXPECT_EQ(listener.removed, 1);
        }
    }
}

// Both conditions are needed: mode 4 and sample selection 2. Mode 3 with selection 2 must say no,
// in line with the routing above, where that mode never gets a mask.
TEST(PatchTrackingPlaneDetector, UsesSemanticMask) {
    struct Case {
        std::int32_t mode, sampleSelection;
        bool expected;
    } cases[] = {{4, 1, false}, {4, 2, true}, {3, 2, false}, {0, 2, false}, {4, 0, false}};
    for (const Case& c : cases) {
        PatchTrackingPlaneDetectorSettings settings;
        settings.mode = c.mode;
        settings.sampleSelection = c.sampleSelection;
        EXPECT_EQ(PatchTrackingPlaneDetector(settings).usesSemanticMask(), c.expected)
            << c.mode << " " << c.sampleSelection;
    }
    PatchTrackingPlaneDetectorSettings settings;
    // The JSON only changes the sample selection; the mode stays at its default of 4, so this one
    // key is enough to make the detector ask for masks.
    readPatchTrackingPlaneDetectorSettings(settings, parsed(R"({"sampleSelection": "semanticMask"})"));
    EXPECT_TRUE(PatchTrackingPlaneDetector(settings).usesSemanticMask());
}

}  // namespace
}  // namespace kv
