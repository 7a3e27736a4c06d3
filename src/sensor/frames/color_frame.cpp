/*
 * Implements the public colour frame as a thin handle onto a reference-counted image record.
 * Copying a frame copies the handle and not the pixels, so an in-place change through one copy
 * shows in the others. Size and pixel getters go through a validity test and answer -1, null or 0
 * for an unusable frame. Calibration and time getters need only a record to exist, and otherwise
 * give default intrinsics, NaN matrices or unknown times.
 */
#include "VL/ColorFrame.h"

#include <cmath>

#include "core/math/nan.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/image/image_files.h"
#include "sensor/image/rectification_mesh.h"

namespace VL {

namespace {

// Combines both ways a frame can be unusable, having no record or having invalid pinhole
// intrinsics, into one null result. The pointer is borrowed and lasts only while some frame holds
// the record.
const kv::ColorFrameData* validData(const ColorFrame::That& that) {
    const kv::ColorFrameData* data = that.data.get();
    return data && data->info.isValid() ? data : nullptr;
}

}  // namespace

ColorFrame::ColorFrame() : that_(new That{std::make_shared<kv::ColorFrameData>()}) {}

// Makes a new holder around the same record, so each frame can delete its own holder while the
// record is reference counted.
ColorFrame::ColorFrame(const ColorFrame& other) : that_(new That{other.that_->data}) {}

// Takes ownership of the holder. Null is replaced by an empty one, so that_ is never null and the
// other methods check only the record inside it.
ColorFrame::ColorFrame(That* that) : that_(that ? that : new That) {}

ColorFrame::~ColorFrame() {
    delete that_;
}

ColorFrame& ColorFrame::operator=(const ColorFrame& other) {
    // Replaces the record and keeps the holder. Assigning a frame to itself is harmless, as shared
    // pointer assignment handles that case.
    that_->data = other.that_->data;
    return *this;
}

bool ColorFrame::isValid() const {
    return validData(*that_) != nullptr;
}

int ColorFrame::width() const {
    const kv::ColorFrameData* data = validData(*that_);
    return data ? data->width() : -1;
}

int ColorFrame::height() const {
    const kv::ColorFrameData* data = validData(*that_);
    return data ? data->height() : -1;
}

Intrinsics ColorFrame::intrinsics() const {
    // Skips the validity test, so a caller can inspect the intrinsics that made a frame invalid.
    return that_->data ? that_->data->info.intrinsics : Intrinsics();
}

const std::uint8_t* ColorFrame::yData() const {
    const kv::ColorFrameData* data = validData(*that_);
    return data ? data->yData() : nullptr;
}

std::uint64_t ColorFrame::ySize() const {
    const kv::ColorFrameData* data = validData(*that_);
    return data ? data->ySize() : 0;
}

const std::uint8_t* ColorFrame::cbcrData() const {
    const kv::ColorFrameData* data = validData(*that_);
    return data ? data->cbcrData() : nullptr;
}

std::uint64_t ColorFrame::cbcrSize() const {
    const kv::ColorFrameData* data = validData(*that_);
    return data ? data->cbcrSize() : 0;
}

const std::uint8_t* ColorFrame::rgbData() const {
    return isValid() ? that_->data->rgbData() : nullptr;
}

std::uint64_t ColorFrame::rgbSize() const {
    return isValid() ? that_->data->rgbSize() : 0;
}

double ColorFrame::timestamp() const {
    if (!that_->data) return kv::unknownDouble();
    return kv::computeColorFrameExposureTimes(that_->data->info).timestamp;
}

double ColorFrame::endOfExposureTimestamp() const {
    if (!that_->data) return kv::unknownDouble();
    const kv::ExposureTimes times = kv::computeColorFrameExposureTimes(that_->data->info);
    // An unknown start or duration makes the sum NaN, so no partial time is returned.
    return times.exposureStart + times.exposureDuration;
}

double ColorFrame::presentationTimestamp() const {
    return that_->data ? that_->data->info.presentationTimestamp : kv::unknownDouble();
}

double ColorFrame::arrivalTimestamp() const {
    return that_->data ? that_->data->info.arrivalTimestamp : kv::unknownDouble();
}

double ColorFrame::endOfPreprocessingTimestamp() const {
    return that_->data ? that_->data->info.endOfPreprocessingTimestamp : kv::unknownDouble();
}

Matrix4 ColorFrame::firstCameraFromCameraExtrinsic() const {
    if (!that_->data) return Matrix4::nan();
    const kv::ExtrinsicsValues& e = that_->data->info.extrinsics;
    Matrix4 m;
    m.fromExtrinsics(e.tx, e.ty, e.tz, e.qx, e.qy, e.qz, e.qw);
    return m;
}

Matrix4 ColorFrame::firstCameraFromRectifiedCameraExtrinsic() const {
    // Without a mesh there is no rectified camera, and the NaN matrix tells the caller so, where
    // an identity would pass for a real pose.
    const kv::RectificationMesh* mesh = kv::rectificationMeshOf(*that_);
    if (!mesh) return Matrix4::nan();
    const kv::ExtrinsicsValues& e = mesh->extrinsics;
    Matrix4 m;
    m.fromExtrinsics(e.tx, e.ty, e.tz, e.qx, e.qy, e.qz, e.qw);
    return m;
}

Matrix4 ColorFrame::rawFromRectified() const {
    const kv::RectificationMesh* mesh = kv::rectificationMeshOf(*that_);
    if (!mesh) return Matrix4::nan();
    const double* r = mesh->rawFromRectified.rotation();
    const double* t = mesh->rawFromRectified.translation();
    float values[16] = {};
    // Widens a column-major 3 x 3 rotation to the columns of a 4 x 4 matrix: row 2 of column 1
    // moves from r[5] to values[6]. The translation fills 12 to 14, and the untouched bottom row
    // stays 0 up to its final 1.
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) values[row + 4 * c] = static_cast<float>(r[row + 3 * c]);
    for (int row = 0; row < 3; ++row) values[row + 12] = static_cast<float>(t[row]);
    values[15] = 1.f;
    return Matrix4(values);
}

Intrinsics ColorFrame::rectifiedIntrinsics() const {
    return that_->data ? that_->data->rectifiedIntrinsics() : Intrinsics();
}

ColorFrame ColorFrame::undistorted() const {
    const std::shared_ptr<kv::ColorFrameData>& data = that_->data;
    if (!data) return ColorFrame(new That);
    const Intrinsics& k = data->info.intrinsics;
    // With nothing to correct, the result shares this frame's record instead of copying it, so a
    // later in-place downsample of either affects both. Zero pinhole coefficients are not enough,
    // since usable KB intrinsics also call for correction.
    if (k.k1k2k3p1p2AreZero() && !kv::isUsableKBIntrinsics(data->info.kbIntrinsics))
        return ColorFrame(new That{data});
    const uint8_t model = data->info.cameraModelCode;
    // In the table of cameraModelCodeForFormat these codes belong to grey_global, the tracking
    // names and grey_rolling.
    const bool preferAlternative = model == 2 || model == 6 || model == 8;
    return ColorFrame(new That{data->undistorted(preferAlternative)});
}

Matrix4 ColorFrame::glProjectionMatrix() const {
    return that_->data ? that_->data->glProjectionMatrix() : Matrix4::nan();
}

void ColorFrame::downsample2x(ColorFrame& target, bool skipChroma) const {
    if (!that_->data) return;
    // An empty target gets a record first. A target that already has one is written through it, so
    // frames sharing that record see the smaller image too.
    if (!target.that_->data) target.that_->data = std::make_shared<kv::ColorFrameData>();
    that_->data->downsample2x(*target.that_->data, skipChroma);
}

void ColorFrame::downsample4x4InPlace(bool skipChroma) {
    // Changes the shared record itself. Pointers and sizes obtained from this frame or its copies
    // beforehand should be fetched again.
    if (that_->data) that_->data->downsample4x4InPlace(skipChroma);
}

bool ColorFrame::saveImageToPngFile(const char* path) const {
    // Sizes of an invalid frame may be anything a peer sent (no columns and 2^28 rows, say):
    // nothing of it is worth a file, and no loop may run over them.
    if (!isValid() || !path) return false;
    kv::ColorFrameData& data = *that_->data;
    // Chroma decides the file type: with it the image is converted to RGB, without it the luma
    // plane is saved as grey.
    if (data.cbcrSize() > 0) {
        kv::RgbCameraImage rgb;
        data.toRgbImage(rgb);
        return kv::saveRgbImageAsPng(path, rgb);
    }
    return kv::saveGrayImageAsPng(path, data.image->luma);
}

ColorFrame createColorFrameFromRawData(const std::uint8_t*, std::uint64_t, const std::uint8_t*, double) {
    return ColorFrame();
}

}  // namespace VL
