/*
 * Presents a set of cameras captured together, with per-camera images, times and poses, plus
 * rectification and downsampling across the set. Copies of the object share one underlying frame,
 * so an in-place change shows through all of them. Lookups take one of two routes: images, sizes
 * and poses need a camera whose info is valid, while times need only that the camera exists.
 */
#include "VL/MultiCameraColorFrame.h"

#include <vector>

#include "core/math/nan.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/camera/stereo_rectification.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace VL {

namespace {

// Null when there is no frame or no such camera; says nothing about whether the camera's info is
// valid.
kv::ColorFrameData* cameraOf(const MultiCameraColorFrame::That& that, int camera) {
    return that.frame ? that.frame->cameraOrNull(camera) : nullptr;
}

kv::ColorFrameData* validCamera(const MultiCameraColorFrame::That& that, int camera) {
    kv::ColorFrameData* data = cameraOf(that, camera);
    return data && data->info.isValid() ? data : nullptr;
}

// The data pointer serves as the check: non-null means the lookup for this same index succeeded,
// so the index can be used on the list. The result shares the camera's data and stays usable after
// this frame is gone.
ColorFrame sharing(const MultiCameraColorFrame::That& that, kv::ColorFrameData* data, int camera) {
    if (!data) return ColorFrame(new ColorFrame::That);
    return ColorFrame(new ColorFrame::That{that.frame->cameras[static_cast<size_t>(camera)]});
}

// Column-major [R | t] as a 4 x 4 matrix with the last row (0, 0, 0, 1).
Matrix4 matrixOf(const kv::Affine3x4& a) {
    // Starting from zeros supplies the first three entries of the bottom row.
    float values[16] = {};
    // Three-element columns are spread over four-element ones: row 2 of column 1 moves from index
    // 5 to index 6.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) values[r + 4 * c] = a.rotation()[r + 3 * c];
    for (int r = 0; r < 3; ++r) values[r + 12] = a.translation()[r];
    values[15] = 1.f;
    return Matrix4(values);
}

}  // namespace

MultiCameraColorFrame::MultiCameraColorFrame() : that_(new That) {}

// Copies the pointer to the frame, not the cameras.
MultiCameraColorFrame::MultiCameraColorFrame(const MultiCameraColorFrame& other)
    : that_(new That{other.that_->frame}) {}

MultiCameraColorFrame::~MultiCameraColorFrame() {
    delete that_;
}

MultiCameraColorFrame& MultiCameraColorFrame::operator=(const MultiCameraColorFrame& other) {
    that_->frame = other.that_->frame;
    return *this;
}

int MultiCameraColorFrame::getNumberOfCameras() const {
    return that_->frame ? that_->frame->cameraCount : 0;
}

bool MultiCameraColorFrame::isValid(int camera) const {
    return validCamera(*that_, camera) != nullptr;
}

// An absent or invalid camera gives an empty colour frame, not an error.
ColorFrame MultiCameraColorFrame::getColorFrame(int camera) const {
    return sharing(*that_, validCamera(*that_, camera), camera);
}

// Hands out the same shared camera as getColorFrame but skips the validity test; no pixels are
// processed here.
ColorFrame MultiCameraColorFrame::undistorted(int camera) const {
    return sharing(*that_, cameraOf(*that_, camera), camera);
}

int MultiCameraColorFrame::width(int camera) const {
    const kv::ColorFrameData* data = validCamera(*that_, camera);
    return data ? data->width() : -1;
}

int MultiCameraColorFrame::height(int camera) const {
    const kv::ColorFrameData* data = validCamera(*that_, camera);
    return data ? data->height() : -1;
}

// Derived from the exposure info, and therefore available even for a camera whose info is not
// valid.
double MultiCameraColorFrame::timestamp(int camera) const {
    const kv::ColorFrameData* data = cameraOf(*that_, camera);
    return data ? kv::computeColorFrameExposureTimes(data->info).timestamp : kv::unknownDouble();
}

double MultiCameraColorFrame::endOfExposureTimestamp(int camera) const {
    const kv::ColorFrameData* data = cameraOf(*that_, camera);
    return data ? kv::computeColorFrameExposureTimes(data->info).endOfExposure() : kv::unknownDouble();
}

double MultiCameraColorFrame::arrivalTimestamp(int camera) const {
    const kv::ColorFrameData* data = cameraOf(*that_, camera);
    return data ? data->info.arrivalTimestamp : kv::unknownDouble();
}

double MultiCameraColorFrame::endOfPreprocessingTimestamp(int camera) const {
    const kv::ColorFrameData* data = cameraOf(*that_, camera);
    return data ? data->info.endOfPreprocessingTimestamp : kv::unknownDouble();
}

Matrix4 MultiCameraColorFrame::firstCameraFromCameraExtrinsic(int camera) const {
    const kv::ColorFrameData* data = validCamera(*that_, camera);
    // A matrix of NaN marks a missing pose, so it cannot be mistaken for the identity.
    if (!data) return Matrix4::nan();
    const kv::ExtrinsicsValues& e = data->info.extrinsics;
    Matrix4 m;
    m.fromExtrinsics(e.tx, e.ty, e.tz, e.qx, e.qy, e.qz, e.qw);
    return m;
}

Matrix4 MultiCameraColorFrame::firstCameraRawFromFirstCameraRectified() const {
    kv::Affine3x4 rig;
    if (that_->frame) {
        rig = that_->frame->rigTransform;
    } else {
        // Without a frame the result is the identity, whose inverse is itself.
        rig.setIdentity();
    }
    // The stored rig transform runs the opposite way to the one asked for, hence the inverse.
    return matrixOf(rig.inverse());
}

// Needs at least two cameras and returns false with the outputs untouched otherwise. Each output
// may be null; fisheye and rawFromRectified must have room for two entries, for cameras 0 and 1.
bool MultiCameraColorFrame::computeRectifiedStereoCalibration(double scale, Intrinsics* rectified,
                                                              KBIntrinsics* fisheye,
                                                              Matrix4* rawFromRectified) const {
    const kv::MultiCameraColorFrame* frame = that_->frame.get();
    if (!frame || frame->cameras.size() < 2) return false;
    std::vector<Intrinsics> pinholes;
    std::vector<kv::ExtrinsicsValues> extrinsics;
    for (const auto& camera : frame->cameras) {
        const kv::KBIntrinsicsBlock kb = camera ? camera->info.kbIntrinsics : kv::KBIntrinsicsBlock{};
        // Only the focal lengths are scaled: at 0.5 an fx of 400 becomes 200, while centre and
        // size stay. The distortion terms are passed as zero.
        pinholes.emplace_back(kb.width, kb.height, static_cast<float>(kb.fx * scale),
                              static_cast<float>(kb.fy * scale), kb.cx, kb.cy, 0.f, 0.f, 0.f, 0.f, 0.f);
        extrinsics.push_back(camera ? camera->info.extrinsics : kv::ExtrinsicsValues{});
    }
    const kv::StereoRectificationData data = kv::computeStereoRectification(pinholes, extrinsics, false);
    if (fisheye) {
        for (int i = 0; i < 2; ++i) {
            const kv::KBIntrinsicsBlock kb = frame->cameras[static_cast<size_t>(i)]
                                                 ? frame->cameras[static_cast<size_t>(i)]->info.kbIntrinsics
                                                 : kv::KBIntrinsicsBlock{};
            // These are the stored fisheye values, without the scale applied above.
            fisheye[i].setKBIntrinsics(kb.fx, kb.fy, kb.cx, kb.cy, kb.k1, kb.k2, kb.k3, kb.k4, kb.width,
                                       kb.height);
        }
    }
    if (rectified) *rectified = data.rectifiedIntrinsics;
    if (rawFromRectified) {
        // The rectification yields raw to rectified, and the caller wants the way back.
        rawFromRectified[0] = matrixOf(data.rectifiedFromRawCamera0.toAffine3x4().inverse());
        rawFromRectified[1] = matrixOf(data.rectifiedFromRawCamera1.toAffine3x4().inverse());
    }
    return true;
}

// Changes the shared camera data, so each copy of this frame and each colour frame taken from it
// sees the smaller image. Invalid cameras are skipped.
void MultiCameraColorFrame::downsample4x4InPlace(bool skipChroma) {
    if (!that_->frame) return;
    for (int i = 0; i < that_->frame->cameraCount; ++i) {
        kv::ColorFrameData* data = validCamera(*that_, i);
        if (data) data->downsample4x4InPlace(skipChroma);
    }
}

void MultiCameraColorFrame::downsampleColorFrames2x(MultiCameraColorFrame& target, bool skipChroma) const {
    auto made = std::make_shared<kv::MultiCameraColorFrame>();
    // Holding the source here, and replacing the target's frame only at the end, lets the target
    // be this very object.
    const std::shared_ptr<kv::MultiCameraColorFrame> source = that_->frame;
    if (source) {
        for (const auto& camera : source->cameras) {
            auto half = std::make_shared<kv::ColorFrameData>();
            if (camera) {
                // An invalid camera still gets an entry with its info but no pixels, so camera
                // numbers match between source and result.
                half->setCameraImageInfo(camera->info);
                if (camera->info.isValid()) camera->downsample2x(*half, skipChroma);
            }
            made->addCamera(std::move(half));
        }
        made->rigTransform = source->rigTransform;
    }
    // The target gets a new frame, while other objects sharing its former one keep that. Without a
    // source the new frame has no cameras.
    target.that_->frame = std::move(made);
}

}  // namespace VL
