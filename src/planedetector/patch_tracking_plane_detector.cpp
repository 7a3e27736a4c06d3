/*
 * Passes camera frames and the listener on to one plane-finding mode, chosen by number in the
 * settings. The constructor has the factory build that mode alone, and later calls reach it
 * through selected(). A number outside 1 to 4, or a factory that returns null, leaves a detector
 * that quietly ignores its calls.
 */
#include "planedetector/patch_tracking_plane_detector.h"

#include "planedetector/brute_force/brute_force_height_search.h"
#include "planedetector/histogram_matcher/reference_histogram_matcher.h"
#include "planedetector/point_triangulator/reference_point_triangulator.h"
#include "planedetector/sample_matcher/reference_sample_matcher.h"

namespace kv {

namespace {

constexpr std::int32_t kBruteForceMode = 1;
constexpr std::int32_t kSampleMatcherMode = 2;
constexpr std::int32_t kHistogramMatcherMode = 3;
constexpr std::int32_t kPointTriangulatorMode = 4;
constexpr std::int32_t kSemanticMaskSelection = 2;

}  // namespace

std::unique_ptr<DetectorMode> makeDetectorMode(std::int32_t mode,
                                               const PatchTrackingPlaneDetectorSettings& settings) {
    if (mode == kBruteForceMode) return std::make_unique<BruteForceHeightSearch>(settings);
    if (mode == kSampleMatcherMode) return std::make_unique<ReferenceSampleMatcher>(settings);
    if (mode == kHistogramMatcherMode) return std::make_unique<ReferenceHistogramMatcher>(settings);
    if (mode == kPointTriangulatorMode) return std::make_unique<ReferencePointTriangulator>(settings);
    return nullptr;
}

PatchTrackingPlaneDetector::PatchTrackingPlaneDetector(const PatchTrackingPlaneDetectorSettings& settings,
                                                       const DetectorModeFactory& factory)
    : settings_(settings) {
    // Mode n sits in slot n - 1, so mode 3 uses modes_[2]. The factory gets the member copy of the
    // settings, which outlives the mode object, and not the caller's.
    if (settings_.mode >= 1 && settings_.mode <= 4)
        modes_[settings_.mode - 1] = factory(settings_.mode, settings_);
}

PatchTrackingPlaneDetector::~PatchTrackingPlaneDetector() {
    for (int i = 3; i >= 0; --i) modes_[i].reset();
}

DetectorMode* PatchTrackingPlaneDetector::selected() const {
    // Repeats the constructor's range check, which keeps the index within 0 to 3.
    return settings_.mode >= 1 && settings_.mode <= 4 ? modes_[settings_.mode - 1].get() : nullptr;
}

void PatchTrackingPlaneDetector::process(const GrayCameraImage& image, const Affine3x4& pose,
                                         const GrayCameraImage& mask) {
    DetectorMode* mode = selected();
    if (mode == nullptr) return;
    // Modes other than the point triangulator get a null mask, whatever the caller passed.
    mode->process(image, pose, settings_.mode == kPointTriangulatorMode ? &mask : nullptr);
}

void PatchTrackingPlaneDetector::processMultiCamera(const MultiCameraColorFrame& frame, const Affine3x4& pose,
                                                    const GrayCameraImage& mask) {
    DetectorMode* mode = selected();
    // Multi-camera frames are dropped for the other modes.
    if (mode == nullptr || settings_.mode != kPointTriangulatorMode) return;
    mode->processMultiCamera(frame, pose, mask);
}

bool PatchTrackingPlaneDetector::usesSemanticMask() const {
    return settings_.mode == kPointTriangulatorMode && settings_.sampleSelection == kSemanticMaskSelection;
}

void PatchTrackingPlaneDetector::setListener(DetectedPlaneListener* listener) {
    // The listener is stored in the mode object itself, so without a mode it is not kept.
    if (DetectorMode* mode = selected()) mode->setListener(listener);
}

}  // namespace kv
