/*
 * Checks the segmentation plane estimator with a recording detector mode in place of a real one,
 * and the label palette at the end. Process or prepare turns a source into a state, building the
 * detector if there is none, and compute then runs the detector on that state once per entry in
 * the kinds. The recording mode writes each call to a ModeLog and announces the planes scripted
 * for that call number, which the estimator has to turn into ground records. The log is held by
 * reference, so each test declares it before the estimator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fake_tracker.h"
#include "roomlayout/label_palette.h"
#include "roomlayout/segmentation_plane_estimator.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace kv {
namespace {

// A mode that records how it was called and announces what the test scripted for each call.
struct ModeLog {
    std::vector<std::string> calls;
    std::vector<double> times;
    // The outer index is the call number, counted over both entry points and over successive modes
    // sharing the log. In a step, 'a' adds, 'u' updates and 'r' removes a plane.
    std::vector<std::vector<std::pair<char, HorizontalPlane>>> script;
    int modesMade = 0;
};

class RecordingMode : public DetectorMode {
  public:
    explicit RecordingMode(ModeLog& log) : log_(log) {}
    void process(const GrayCameraImage& image, const Affine3x4&, const GrayCameraImage*) override {
        log_.calls.push_back("process");
        // Only this entry notes a time, so times lines up with calls only as long as no
        // multi-camera call is made.
        log_.times.push_back(image.info.presentationTimestamp);
        announce();
    }
    void processMultiCamera(const MultiCameraColorFrame&, const Affine3x4&, const GrayCameraImage&) override {
        log_.calls.push_back("processMultiCamera");
        announce();
    }

  private:
    void announce() {
        // The caller has already pushed its name, so the current call is the last entry: the first
        // call reads script[0].
        const std::size_t call = log_.calls.size() - 1;
        // Calls past the end of the script announce nothing, so a test that only looks at routing
        // needs no script.
        if (call >= log_.script.size()) return;
        for (const auto& step : log_.script[call]) {
            if (step.first == 'a') listener->planeAdded(step.second);
            if (step.first == 'u') listener->planeUpdated(step.second);
            // A removal passes on the id alone; the rest of the scripted plane is ignored.
            if (step.first == 'r') listener->planeRemoved(step.second.id);
        }
    }
    ModeLog& log_;
};

// Ignores the settings it is given and counts each mode it makes, which lets a test tell a reused
// detector from a new one.
DetectorModeFactory recordingFactory(ModeLog& log) {
    return [&log](std::int32_t, const PatchTrackingPlaneDetectorSettings&) {
        ++log.modesMade;
        return std::unique_ptr<DetectorMode>(new RecordingMode(log));
    };
}

// Gives each camera the same 8 by 6 image and the same time, so the frame's time does not depend
// on which camera is read.
std::shared_ptr<MultiCameraColorFrame> frameWithCameras(int count, double time = 3.5) {
    auto frame = std::make_shared<MultiCameraColorFrame>();
    for (int i = 0; i < count; ++i) {
        GrayCameraImage grey;
        grey.allocate(8, 6);
        grey.info.cameraModelCode = 4;
        grey.info.presentationTimestamp = time;
        auto camera = std::make_shared<ColorFrameData>();
        camera->setCameraImageInfo(grey.info);
        camera->setYImage(grey);
        frame->addCamera(camera);
    }
    return frame;
}

HorizontalPlane plane(std::uint64_t id, double offset) {
    HorizontalPlane p;
    p.id = id;
    p.offset = offset;
    p.pose.setIdentity();
    p.extentX = 1.0f;
    p.extentZ = 1.0f;
    return p;
}

std::shared_ptr<test::FakeTrackerDataSource> sourceWith(std::shared_ptr<MultiCameraColorFrame> frame) {
    auto source = std::make_shared<test::FakeTrackerDataSource>();
    source->latest.frame = std::move(frame);
    source->latest.pose.setIdentity();
    // A source without a latest frame yields no state, as the test without a frame shows.
    source->hasLatest = true;
    return source;
}

TEST(SegmentationPlaneEstimatorSettings, ReadsItsKeys) {
    struct Case {
        Json value;
        bool expected;
    };
    // A number counts as true unless it is zero, so NaN does as well; a string does not, whatever
    // it says.
    const std::vector<Case> cases = {{Json(0.5), true},
                                     {Json(std::numeric_limits<double>::quiet_NaN()), true},
                                     {Json(true), true},
                                     {Json(0), false},
                                     {Json("yes"), false}};
    for (const Case& c : cases) {
        SegmentationPlaneEstimatorSettings settings;
        readSegmentationPlaneEstimatorSettings(settings, Json::object{{singleCameraOnlyKey, c.value}});
        EXPECT_EQ(settings.singleCameraOnly, c.expected) << c.value.dump();
    }
    SegmentationPlaneEstimatorSettings settings;
    readSegmentationPlaneEstimatorSettings(
        settings,
        Json::object{{detectorSettingsKey, Json(Json::object{{"patchSize", Json(9)}})},
                     {labelSettingsKey, Json(Json::object{{labelSourceKey, Json(labelSourceTwoName)}})}});
    EXPECT_EQ(settings.detectorSettings.at("patchSize").int_value(), 9);
    EXPECT_EQ(settings.labelSource, 2);
    // Reads into the same settings again to show two ways of handling bad input: a detector entry
    // that is no object empties the earlier settings, while an unknown label source leaves the 2
    // in place.
    readSegmentationPlaneEstimatorSettings(
        settings, Json::object{{detectorSettingsKey, Json(4)},
                               {labelSettingsKey, Json(Json::object{{labelSourceKey, Json("unheard of")}})}});
    EXPECT_TRUE(settings.detectorSettings.empty());
    EXPECT_EQ(settings.labelSource, 2);
}

TEST(SegmentationPlaneEstimator, WithoutAFrameMakesNoStateAndNoDetector) {
    ModeLog log;
    SegmentationPlaneEstimator estimator(SegmentationPlaneEstimatorSettings(), recordingFactory(log));
    auto source = std::make_shared<test::FakeTrackerDataSource>();
    EXPECT_EQ(estimator.process({1}, source), nullptr);
    EXPECT_EQ(estimator.settings().detector, nullptr);
    // The frame is looked for before the detector is built, so an idle source costs no detector.
    EXPECT_EQ(log.modesMade, 0);
}

TEST(SegmentationPlaneEstimator, RoutesFramesByCameraCount) {
    struct Case {
        int cameras;
        bool singleCameraOnly;
        const char* expected;
    };
    // Only a frame of exactly two cameras goes to the multi-camera entry, and singleCameraOnly
    // overrides even that; three cameras fall back to the single image.
    for (const Case& c : {Case{2, false, "processMultiCamera"}, Case{1, false, "process"},
                          Case{3, false, "process"}, Case{2, true, "process"}}) {
        ModeLog log;
        SegmentationPlaneEstimatorSettings settings;
        settings.singleCameraOnly = c.singleCameraOnly;
        SegmentationPlaneEstimator estimator(settings, recordingFactory(log));
        const auto state = estimator.process({}, sourceWith(frameWithCameras(c.cameras)));
        ASSERT_NE(state, nullptr);
        // Empty kinds run the detector zero times, even with a valid state.
        EXPECT_TRUE(estimator.compute({}, state).empty());
        EXPECT_TRUE(log.calls.empty());
        estimator.compute({1}, state);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0], c.expected) << c.cameras << " cameras";
    }
}

TEST(SegmentationPlaneEstimator, ReportsEachRunsAnnouncementsAsGroundRecords) {
    ModeLog log;
    HorizontalPlane first = plane(4, 1.2);
    HorizontalPlane later = plane(4, 1.3);
    // Run 1: added twice (first copy stays), an update of an unknown id, a plane removed again;
    // run 2: the same frame, only the update.
    log.script = {
        {{'a', first}, {'a', later}, {'u', plane(5, 0.4)}, {'a', plane(6, 0.9)}, {'r', plane(6, 0)}},
        {{'u', later}}};
    SegmentationPlaneEstimator estimator(SegmentationPlaneEstimatorSettings(), recordingFactory(log));
    const auto state = estimator.process({}, sourceWith(frameWithCameras(2, 7.25)));
    // The kind is given twice, so the detector runs twice on one state and both runs share the
    // returned list. Run 1 leaves ids 4 at 1.2 and 5 at 0.4, as 6 is removed again; run 2 leaves 4
    // at 1.3, three records in all.
    const std::vector<PlaneRecord> records = estimator.compute({1, 1}, state);
    ASSERT_EQ(log.calls.size(), 2u);
    ASSERT_EQ(records.size(), 3u);
    // Keyed by id because the order of records within a run is not part of what is checked; the
    // runs themselves stay in order.
    std::map<std::uint64_t, double> firstRun;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].kind, kPlaneKindGround);
        EXPECT_EQ(records[i].timestamp, 7.25);
        // NaN marks a record without a score; it equals nothing, itself included, so a plain
        // comparison would fail.
        EXPECT_TRUE(std::isnan(records[i].score));
        EXPECT_EQ(records[i].plane.b, -1.0);
        firstRun[records[i].id] = records[i].plane.d;
    }
    EXPECT_EQ(firstRun, (std::map<std::uint64_t, double>{{4, 1.2}, {5, 0.4}}));
    EXPECT_EQ(records[2].id, 4u);
    EXPECT_EQ(records[2].plane.d, 1.3);
    // The collector starts every run empty.
    EXPECT_TRUE(estimator.compute({1}, state).empty());
}

TEST(SegmentationPlaneEstimator, PolygonIsTheExtentRectangleInZigZagOrder) {
    ModeLog log;
    HorizontalPlane p = plane(0, 1.0);
    p.extentX = 2.0f;
    p.extentZ = 4.0f;
    // Moves the centre by 1 along the polygon's second coordinate.
    p.pose.m[10] = 1.0f;
    log.script = {{{'a', p}}};
    SegmentationPlaneEstimator estimator(SegmentationPlaneEstimatorSettings(), recordingFactory(log));
    const auto records = estimator.compute({1}, estimator.process({}, sourceWith(frameWithCameras(1))));
    ASSERT_EQ(records.size(), 1u);
    // The extents are full lengths, halved around the centre: the first coordinate is 0 ± 2/2, the
    // second 1 ± 4/2, so -1 and 3. The second coordinate changes fastest, so the step from the
    // second point to the third is a diagonal; joining the points in this order does not trace the
    // outline.
    const std::vector<Point3f> expected = {{-1, -1, 0}, {-1, 3, 0}, {1, -1, 0}, {1, 3, 0}};
    EXPECT_EQ(records[0].polygon, expected);
}

TEST(SegmentationPlaneEstimator, ResetBuildsAFreshDetector) {
    ModeLog log;
    SegmentationPlaneEstimator estimator(SegmentationPlaneEstimatorSettings(), recordingFactory(log));
    const auto source = sourceWith(frameWithCameras(2));
    estimator.process({}, source);
    estimator.process({}, source);
    EXPECT_EQ(log.modesMade, 1);
    const auto kept = estimator.settings().detector;
    estimator.reset();
    // Reset only drops the detector; the next process call builds the new one.
    EXPECT_EQ(estimator.settings().detector, nullptr);
    estimator.process({}, source);
    EXPECT_EQ(log.modesMade, 2);
    EXPECT_NE(estimator.settings().detector, kept);
}

TEST(SegmentationPlaneEstimator, TrackerEntryRunsTheColourFrameThroughTheSingleImageEntry) {
    ModeLog log;
    log.script = {{{'a', plane(1, 1.0)}}};
    SegmentationPlaneEstimator estimator(SegmentationPlaneEstimatorSettings(), recordingFactory(log));
    test::FakeTrackerDataSource tracker;
    // The fake tracker holds no colour frame yet, so prepare gives no state, just as process does
    // without a frame.
    EXPECT_EQ(estimator.prepare({1}, &tracker), nullptr);
    tracker.fake.world.currentFrame.colorFrame = frameWithCameras(1, 2.5)->camera(0);
    tracker.cameraRecord.pose.setIdentity();
    const auto records = estimator.compute({1}, estimator.prepare({1}, &tracker));
    ASSERT_EQ(log.calls, std::vector<std::string>{"process"});
    // The capture time 2.5 has to survive twice: from the colour frame into the image the mode
    // sees, and into the record below.
    EXPECT_EQ(log.times[0], 2.5);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp, 2.5);
}

TEST(LabelPalette, SpreadsTheLabelBitsOverTheChannels) {
    const auto& palette = labelPalette();
    EXPECT_EQ(palette[0], (LabelColour{0, 0, 0}));
    EXPECT_EQ(palette[1], (LabelColour{128, 0, 0}));
    EXPECT_EQ(palette[2], (LabelColour{0, 128, 0}));
    EXPECT_EQ(palette[3], (LabelColour{128, 128, 0}));
    EXPECT_EQ(palette[4], (LabelColour{0, 0, 128}));
    // Label bits go to the three channels in turn, each channel filling from its top bit down. For
    // 255, bits 0, 3 and 6 give the first channel 128 + 64 + 32 = 224, bits 1, 4 and 7 give the
    // second the same, and the third has only bits 2 and 5, so 128 + 64 = 192.
    EXPECT_EQ(palette[255], (LabelColour{224, 224, 192}));
}

}  // namespace
}  // namespace kv
