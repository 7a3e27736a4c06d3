/*
 * Converts the cameras of a frame from the KB fisheye model to a pinhole model, in place and
 * optionally with stereo rectification. The first camera alone decides whether anything happens.
 * Pinhole approximation comes first, then one rectification computed from all cameras, then the
 * conversion of each camera with its share of that result. Null cameras are skipped but keep their
 * positions.
 */
#include <stdexcept>
#include <vector>

#include "VL/MultiCameraColorFrame.h"
#include "sensor/camera/stereo_rectification.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace VL {

void MultiCameraColorFrame::convertKBToPH(bool rectify, bool approximate, double scale, bool publish,
                                          bool chroma) {
    kv::MultiCameraColorFrame* frame = that_->frame.get();
    if (!frame || frame->cameras.empty()) throw std::out_of_range("no such camera");
    const std::shared_ptr<kv::ColorFrameData>& first = frame->camera(0);
    // Converted already, or not a fisheye camera: only the first camera is asked.
    if (!first || (first->rectification() && first->rectification()->secondAlternativeImage)) return;
    if (!kv::isUsableKBIntrinsics(first->info.kbIntrinsics)) return;

    // Has to precede the reads of info.intrinsics below, which feed both the rectification and the
    // conversion.
    if (approximate) {
        for (const auto& camera : frame->cameras)
            if (camera) camera->approximatePinholeFromKB(scale);
    }
    kv::StereoRectificationData rectification;
    if (rectify) {
        std::vector<Intrinsics> pinholes;
        std::vector<kv::ExtrinsicsValues> extrinsics;
        for (const auto& camera : frame->cameras) {
            // A null camera contributes default values, so index i in both lists still means
            // camera i.
            pinholes.push_back(camera ? camera->info.intrinsics : Intrinsics());
            extrinsics.push_back(camera ? camera->info.extrinsics : kv::ExtrinsicsValues{});
        }
        rectification = kv::computeStereoRectification(pinholes, extrinsics, publish);
        frame->rigTransform = rectification.rectifiedFromRawCamera0.toAffine3x4();
    }
    for (size_t i = 0; i < frame->cameras.size(); ++i) {
        kv::ColorFrameData* camera = frame->cameras[i].get();
        if (!camera) continue;
        // Taken by value, so the arguments do not refer into the camera that the call works on.
        const kv::KBIntrinsicsBlock fisheye = camera->info.kbIntrinsics;
        const Intrinsics pinhole = camera->info.intrinsics;
        if (!rectify) {
            camera->convertKBToPinhole(fisheye, pinhole, nullptr, nullptr, nullptr, false);
            continue;
        }
        // Only the first two cameras have a rectifying homography and the shared target
        // intrinsics. Later ones get null for both, though they still receive rectified extrinsics
        // if the result holds an entry for them.
        const kv::Homography* homography = i == 0   ? &rectification.rectifyingHomography0
                                           : i == 1 ? &rectification.rectifyingHomography1
                                                    : nullptr;
        const Intrinsics* target = i < 2 ? &rectification.rectifiedIntrinsics : nullptr;
        const kv::ExtrinsicsValues* extrinsics =
            i < rectification.rectifiedExtrinsics.size() ? &rectification.rectifiedExtrinsics[i] : nullptr;
        camera->convertKBToPinhole(fisheye, pinhole, homography, target, extrinsics, chroma);
    }
}

}  // namespace VL
