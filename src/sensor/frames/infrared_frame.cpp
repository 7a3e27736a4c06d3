/*
 * Gives callers read access to one infrared image and works out when it was exposed. Each frame
 * object owns its own holder, while the image inside is shared between copies of the frame. The
 * holder is never null, so accessors test only the image and answer with -1, null or unknown
 * values when there is none.
 */
#include "VL/InfraredFrame.h"

#include <cmath>

#include "sensor/camera/exposure_timing.h"
#include "sensor/image/image_files.h"
#include "sensor/frames/infrared_frame_that.h"

namespace kv {

ExposureTimes computeInfraredFrameTimes(const InfraredImageInfo& info) {
    ExposureTimes times;
    const double t = info.timestamp();
    const double d = info.exposureDuration();
    switch (info.timingCode()) {
        case 0:
            times.kind = 1;
            times.timestamp = t;
            // With t = 10.0 and d = 0.02 the exposure starts at 9.98. An unknown duration is
            // reported as 0.033.
            times.exposureDuration = std::isnan(d) ? 0.033 : d;
            times.exposureStart = t - d;
            break;
        case 1:
            times.kind = 2;
            times.exposureStart = t;
            times.exposureDuration = d;
            // The timestamp is moved to the middle of the exposure: t = 10.0 and d = 0.02 give
            // 10.01, and an unknown duration gives 10.008.
            times.timestamp = t + 0.5 * (std::isnan(d) ? 0.016 : d);
            break;
        // Any other code leaves the times at their defaults.
        default:
            break;
    }
    return times;
}

}  // namespace kv

namespace VL {

InfraredFrame::InfraredFrame() : that_(new That) {}

InfraredFrame::InfraredFrame(const InfraredFrame& other) : that_(new That{other.that_->image}) {}

// Takes ownership of the holder, which the destructor deletes; null is replaced by an empty one.
InfraredFrame::InfraredFrame(That* that) : that_(that ? that : new That) {}

InfraredFrame::~InfraredFrame() {
    delete that_;
}

InfraredFrame& InfraredFrame::operator=(const InfraredFrame& other) {
    // Only the shared pointer changes hands and each object keeps its own holder, so assigning a
    // frame to itself does no harm.
    that_->image = other.that_->image;
    return *this;
}

bool InfraredFrame::isValid() const {
    return that_->image != nullptr;
}

int InfraredFrame::width() const {
    return that_->image ? that_->image->info.intrinsics().width : -1;
}

int InfraredFrame::height() const {
    return that_->image ? that_->image->info.intrinsics().height : -1;
}

// The pointer is borrowed and lasts only while some frame still holds the image.
const std::uint16_t* InfraredFrame::data() const {
    return that_->image ? reinterpret_cast<const std::uint16_t*>(that_->image->pixels.data) : nullptr;
}

Intrinsics InfraredFrame::intrinsics() const {
    return that_->image ? that_->image->info.intrinsics() : Intrinsics();
}

double InfraredFrame::arrivalTimestamp() const {
    return that_->image ? that_->image->info.arrivalTimestamp() : kv::unknownDouble();
}

double InfraredFrame::timestamp() const {
    return that_->image ? kv::computeInfraredFrameTimes(that_->image->info).timestamp : kv::unknownDouble();
}

bool InfraredFrame::saveImageToPngFile(const char* path) const {
    if (!that_->image || !path) return false;
    const kv::InfraredImage& source = *that_->image;
    // 10-bit samples to the 16-bit range.
    kv::Image<std::uint16_t, kv::NoImageInfo> scaled;
    // The scaling below works on separate pixels, since other frames may share the source image.
    scaled.pixels.copyFrom(source.pixels);
    scaled.width = source.width;
    scaled.height = source.height;
    scaled.stride = source.stride;
    // The last row needs only its samples, not a full stride: 640 by 480 at 1280 bytes requires
    // 479 * 1280 + 1280 = 614400 bytes.
    if (scaled.width <= 0 || scaled.height <= 0 || scaled.stride % 2 != 0 ||
        scaled.stride < 2 * static_cast<std::int64_t>(scaled.width) ||
        scaled.pixels.size <
            static_cast<std::uint64_t>(scaled.height - 1) * scaled.stride + 2 * scaled.width) {
        return false;
    }
    for (int r = 0; r < scaled.height; ++r) {
        std::uint16_t* row = scaled.row(r);
        // The largest 10-bit value, 1023, becomes 65472.
        for (int c = 0; c < scaled.width; ++c) row[c] = static_cast<std::uint16_t>(row[c] << 6);
    }
    return kv::saveGray16ImageAsPng(path, scaled);
}

}  // namespace VL
