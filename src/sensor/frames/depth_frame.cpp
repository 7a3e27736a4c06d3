/*
 * Answers queries on a depth frame handle and converts its depth to metres, 16-bit millimetres and
 * RGBA. Reads go through isValid, then through depthValues, which has the record compute its depth
 * image on first use, so even const methods can fill shared state. Copied handles point to the
 * same data record, while the colour table and RGBA buffer belong to one handle. Metre and 16-bit
 * results are cached until applyExpensiveCorrection recomputes the depth and drops them; colours
 * are worked out again on each call.
 */
#include "VL/DepthFrame.h"

#include <cmath>

#include "core/math/lens_distortion.h"
#include "core/math/rigid_transform.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/camera/extrinsics_pose.h"
#include "sensor/camera/intrinsics_matrices.h"
#include "sensor/frames/color_frame_that.h"
#include "sensor/frames/depth_frame_that.h"

namespace VL {

namespace {

kv::DepthFrameData* dataOf(const DepthFrame::That* that) {
    return that ? that->data.get() : nullptr;
}

// The depth image, computed first when it has no bytes; null when it does not hold w x h values.
const float* depthValues(kv::DepthFrameData& data, int w, int h) {
    // Without a raw frame this call changes nothing, and the checks below then decide whether
    // there is an image to hand out.
    if (data.depthImage.pixels.size == 0) data.computeDepthImage(0);
    const kv::DepthImage& image = data.depthImage;
    // The size, byte count and stride are checked together so that callers can index any row and
    // column without further tests. The stride is in bytes, so a row 640 wide needs at least 2560.
    if (image.width != w || image.height != h || !image.pixels.data ||
        image.pixels.size < static_cast<std::uint64_t>(image.stride) * static_cast<std::uint64_t>(h) ||
        image.stride < 4 * static_cast<std::int64_t>(w)) {
        return nullptr;
    }
    return reinterpret_cast<const float*>(image.pixels.data);
}

}  // namespace

DepthFrame::DepthFrame() : that_(new That) {}

// Copies the handle's state but shares the data record, so a correction applied through one handle
// changes the depth the other reads.
DepthFrame::DepthFrame(const DepthFrame& other) : that_(new That(*other.that_)) {}

// Takes ownership of the state, which the destructor deletes. A null argument becomes an empty
// state, so the other methods can dereference that_ without a test.
DepthFrame::DepthFrame(That* that) : that_(that ? that : new That) {}

DepthFrame::~DepthFrame() {
    delete that_;
}

DepthFrame& DepthFrame::operator=(const DepthFrame& other) {
    if (this != &other) *that_ = *other.that_;
    return *this;
}

// A true result also guarantees that that_->data is set, which the accessors below rely on. Sensor
// kind 0 needs more than valid intrinsics: its depth parameters must be known, the parameter pair
// too when its flag is set, and the format code must be 1 or 2.
bool DepthFrame::isValid() const {
    const kv::DepthFrameData* data = dataOf(that_);
    if (!data || !data->metadata.depthIntrinsics.isValid()) return false;
    const kv::SensorDepthFrameMetadata& m = data->metadata;
    if (m.sensorKind != 0) return true;
    for (float p : m.depthParameters)
        if (std::isnan(p)) return false;
    if (m.parameterPairFlag != 0 && (std::isnan(m.parameterPair[0]) || std::isnan(m.parameterPair[1])))
        return false;
    return m.depthFormatCode == 1 || m.depthFormatCode == 2;
}

int DepthFrame::width() const {
    return isValid() ? that_->data->metadata.depthIntrinsics.width : -1;
}

int DepthFrame::height() const {
    return isValid() ? that_->data->metadata.depthIntrinsics.height : -1;
}

Intrinsics DepthFrame::intrinsics() const {
    const kv::DepthFrameData* data = dataOf(that_);
    return data ? data->metadata.depthIntrinsics : Intrinsics();
}

double DepthFrame::timestamp() const {
    return isValid() ? kv::computeDepthFrameTimes(that_->data->metadata).timestamp : kv::unknownDouble();
}

double DepthFrame::arrivalTimestamp() const {
    return isValid() ? that_->data->metadata.arrivalTimestamp : kv::unknownDouble();
}

Matrix4 DepthFrame::glProjectionMatrix() const {
    if (!isValid()) return Matrix4();
    Intrinsics K = that_->data->metadata.depthIntrinsics;
    // A 4x4 projection matrix cannot express lens distortion, so the coefficients are cleared, on
    // a copy that leaves the record's intrinsics alone.
    K.k1 = K.k2 = K.k3 = K.p1 = K.p2 = 0.0f;
    return kv::glProjectionMatrixFromIntrinsics(K, 0.1f, 20.0f);
}

const float* DepthFrame::depthInMillimeters() const {
    if (!isValid()) return nullptr;
    return depthValues(*that_->data, width(), height());
}

// The pointer belongs to the shared cache, so it must not be kept past applyExpensiveCorrection,
// which releases that cache. A failed attempt stores nothing, and the next call tries again.
const float* DepthFrame::depthInMeters() const {
    if (!isValid()) return nullptr;
    if (!that_->caches) that_->caches = std::make_shared<kv::DepthFrameCaches>();
    auto& cache = that_->caches->metres;
    if (cache) return cache->data();
    const int w = width(), h = height();
    const float* mm = depthValues(*that_->data, w, h);
    if (!mm) return nullptr;
    // The stride is turned from bytes into floats because source rows may be padded; the output
    // rows are packed. A source value of 1500 becomes 1.5, and NaN stays NaN.
    const std::int64_t stride = that_->data->depthImage.stride / 4;
    auto metres =
        std::make_shared<std::vector<float>>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            (*metres)[static_cast<std::size_t>(i) * w + j] = mm[i * stride + j] * 0.001f;
    cache = std::move(metres);
    return cache->data();
}

// Fractions are cut off and the result is cached as in depthInMeters: 1234.7 gives 1234, and 70000
// gives 70000 - 65536 = 4464. Zero stands for no depth.
const std::uint16_t* DepthFrame::convertDepthToUShortInMillimeters() const {
    if (!isValid()) return nullptr;
    if (!that_->caches) that_->caches = std::make_shared<kv::DepthFrameCaches>();
    auto& cache = that_->caches->millimetres16;
    if (cache) return cache->data();
    const int w = width(), h = height();
    const float* mm = depthValues(*that_->data, w, h);
    if (!mm) return nullptr;
    const std::int64_t stride = that_->data->depthImage.stride / 4;
    auto out = std::make_shared<std::vector<std::uint16_t>>(static_cast<std::size_t>(w) *
                                                            static_cast<std::size_t>(h));
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const float v = mm[i * stride + j];
            // Depths of 65,536 mm and more keep their low 16 bits; values no integer type holds
            // have no depth.
            std::uint16_t value = 0;
            // NaN fails the first comparison, and the upper bound lies just below 2^63, so the
            // cast to a 64-bit integer is defined for each value that passes.
            if (v > 0.0f && v < 9.2e18f)
                value = static_cast<std::uint16_t>(static_cast<std::int64_t>(v) & 0xFFFF);
            (*out)[static_cast<std::size_t>(i) * w + j] = value;
        }
    cache = std::move(out);
    return cache->data();
}

// Colours the raw-value image, not the millimetre depth. The returned buffer belongs to this
// handle and is overwritten by the next call. An invalid frame has a width of -1 and gives null.
const std::uint8_t* DepthFrame::convertDepthToRgba() const {
    kv::DepthFrameData* data = dataOf(that_);
    if (!data) return nullptr;
    const int w = width(), h = height();
    if (w < 0 || h < 0) return nullptr;
    That& t = *that_;
    // The table, range and no-depth colour are set up only when the size changes; later calls
    // reuse them and just rewrite the pixels.
    if (w != t.rgbaWidth || h != t.rgbaHeight) {
        t.rgbaWidth = w;
        t.rgbaHeight = h;
        t.rangeLow = 0;
        t.rangeHigh = 2048;
        t.colorTable.resize(2049);
        for (int i = 0; i <= 2048; ++i) {
            float x = static_cast<float>(i) / 2048.0f;
            // A cubic curve spends more of the colours on low values. Entry 512 is (1/4)^3 x 9216
            // = 144, and entry 1024 is (1/2)^3 x 9216 = 1152.
            x = x * x * x * 6.0f * 6.0f * 256.0f;
            t.colorTable[i] = static_cast<std::int32_t>(x);
        }
        t.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
        for (auto& c : t.noDepthColor) c = 0;
    }
    if (data->rawValueImage.pixels.size == 0) data->computeDepthImage(0);
    const kv::DepthImage& raw = data->rawValueImage;
    const std::size_t available = raw.pixels.size / 4;
    const float* values = reinterpret_cast<const float*>(raw.pixels.data);
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    for (std::size_t n = 0; n < count; ++n) {
        // Pixels beyond the bytes held count as 0 and so get the no-depth colour when rangeLow is
        // 0.
        const float r = n < available ? values[n] : 0.0f;
        // Truncated toward zero and taken as 16 bits; values no int holds (NaN included) are 0.
        int v = (r > -2147483648.0f && r < 2147483648.0f)
                    ? static_cast<std::uint16_t>(static_cast<std::int32_t>(r))
                    : 0;
        // Values from 2047 up mean no depth here. A negative such as -1 has become 65535 by now
        // and is caught as well.
        if (v >= 2047) v = 0;
        // Clamping keeps d between 0 and rangeHigh - rangeLow, 2048 with the range set above, so
        // it stays inside the 2049 table entries.
        v = std::min<int>(std::max<int>(v, t.rangeLow), t.rangeHigh);
        const int d = v - t.rangeLow;
        std::uint8_t* p = &t.rgba[4 * n];
        if (d == 0) {
            for (int c = 0; c < 4; ++c) p[c] = t.noDepthColor[c];
            continue;
        }
        const int table = t.colorTable[static_cast<std::size_t>(d)];
        // The quotient picks a colour segment and the remainder the position within it. Table
        // value 144 is segment 0 with u = 144, giving (255, 111, 111); 1152 is segment 4 with u =
        // 128, giving (0, 127, 255). Values from 1128 up reach segment 6 or beyond and turn white.
        const int k = table / 256;
        const std::uint8_t u = static_cast<std::uint8_t>(table % 256);
        const std::uint8_t nu = static_cast<std::uint8_t>(255 - u);
        std::uint8_t rgb[3];
        switch (k) {
            case 0:
                rgb[0] = 255, rgb[1] = nu, rgb[2] = nu;
                break;
            case 1:
                rgb[0] = 255, rgb[1] = u, rgb[2] = 0;
                break;
            case 2:
                rgb[0] = nu, rgb[1] = 255, rgb[2] = 0;
                break;
            case 3:
                rgb[0] = 0, rgb[1] = 255, rgb[2] = u;
                break;
            case 4:
                rgb[0] = 0, rgb[1] = nu, rgb[2] = 255;
                break;
            case 5:
                rgb[0] = 0, rgb[1] = 0, rgb[2] = nu;
                break;
            default:
                rgb[0] = rgb[1] = rgb[2] = 255;
                break;
        }
        p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
    }
    return t.rgba.data();
}

// Takes the column first, whereas unprojectPoint takes the row first. Positions outside the image
// and frames without depth give the unknown value.
float DepthFrame::operator()(int column, int row) const {
    if (!isValid()) return kv::unknownFloat();
    const int w = width(), h = height();
    if (column < 0 || column >= w || row < 0 || row >= h) return kv::unknownFloat();
    const float* mm = depthValues(*that_->data, w, h);
    return mm ? mm[static_cast<std::size_t>(row) * w + column] : kv::unknownFloat();
}

Vector3<float> DepthFrame::unprojectPoint(int row, int column) const {
    const float nan = kv::unknownFloat();
    const Vector3<float> unknown{nan, nan, nan};
    if (!isValid()) return unknown;
    const int w = width(), h = height();
    if (row < 0 || row >= h || column < 0 || column >= w) return unknown;
    const float* mm = depthValues(*that_->data, w, h);
    if (!mm) return unknown;
    const float d = mm[row * (that_->data->depthImage.stride / 4) + column];
    if (std::isnan(d)) return unknown;
    const Intrinsics& K = that_->data->metadata.depthIntrinsics;
    // The half moves the position to the pixel's centre, the convention that the intrinsics are
    // applied with here.
    float u = static_cast<float>(column) + 0.5f, v = static_cast<float>(row) + 0.5f;
    if (!K.k1k2k3p1p2AreZero()) {
        float uu, vv;
        kv::unprojectPixelWithUndistortion(u, v, K, uu, vv);
        u = uu;
        v = vv;
    }
    // Pinhole back-projection in the depth's own unit, millimetres. With cx = 320.5, fx = 500 and
    // d = 1000, column 420 gives (420.5 - 320.5) x 1000 / 500 = 200.
    return Vector3<float>{(u - K.cx) * d / K.fx, (v - K.cy) * d / K.fy, d};
}

bool DepthFrame::isRegisteredTo(const ColorFrame& colorFrame) const {
    const kv::DepthFrameData* data = dataOf(that_);
    const ColorFrame::That* color = colorFrame.that();
    if (!data || !color || !color->data) return false;
    const std::uint8_t code = color->data->info.cameraModelCode;
    // The camera model code is used as an index into the extrinsics entries, so a code past the
    // last entry must be turned away first.
    if (code >= kv::SensorDepthFrameMetadata::kExtrinsicsEntryCount) return false;
    return data->metadata.extrinsicsEntries[code].registered != 0;
}

bool DepthFrame::applyExpensiveCorrection() {
    kv::DepthFrameData* data = dataOf(that_);
    if (!data || !data->canApplyExpensiveCorrection()) return false;
    // Mode 2 overwrites the depth in the shared record, so each handle on that record sees the
    // corrected values.
    data->computeDepthImage(2);
    // Conversions of the previous depth would no longer match it.
    if (that_->caches) {
        that_->caches->metres.reset();
        that_->caches->millimetres16.reset();
    }
    return true;
}

Matrix4 DepthFrame::visibleCameraPoseInDepthCoordinateFrame() const {
    const kv::DepthFrameData* data = dataOf(that_);
    if (!data) return Matrix4();
    // Entry 2 is preferred and entry 1 is the fallback. A single NaN in a pose rules out the
    // entry, and if both fail a default matrix is returned.
    for (int entry : {2, 1}) {
        const kv::Affine3x4 pose =
            kv::pose3x4FromExtrinsics(data->metadata.extrinsicsEntries[entry].values());
        bool known = true;
        for (float v : pose.m) known = known && !std::isnan(v);
        if (!known) continue;
        float m[16] = {};
        // Both layouts are column by column, with three values per column in the pose and four in
        // the matrix. The translation at pose.m[9] to [11] lands in m[12] to [14], and the bottom
        // row becomes 0, 0, 0, 1.
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 3; ++r) m[r + 4 * c] = pose.m[3 * c + r];
        m[15] = 1.0f;
        return Matrix4(m);
    }
    return Matrix4();
}

}  // namespace VL
