/*
 * Turns the packed disparity plane into a tagged record and back, and into depth and shift images.
 * Writing emits the fields in rising tag order with the samples coded under tag 7. Reading goes
 * through the tags in the same order and sizes the plane from the first intrinsics before any
 * samples arrive. Depth conversion leaves the raw plane untouched: a non-zero mode copies it to
 * the work plane, filters there and converts from that copy.
 */
#include "sensor/frames/disparity_sensor_frame.h"

#include <cmath>
#include <cstring>

#include "sensor/codecs/disparity16_codec.h"
#include "sensor/depth/disparity_to_depth.h"
#include "sensor/depth/speckle_filter.h"
#include "sensor/image/image_downsampling.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

// Stands in for a window side that a record does not carry (tags 13 and 14).
constexpr std::int32_t kDefaultSpeckleWindow = 11;
// Processing flag given to a depth image whose disparities went through the speckle filter.
constexpr std::int32_t kSpecklesFiltered = 4;

// The stride is in bytes, so halving it counts 16-bit samples, row padding included: 480 rows of
// 1280 bytes give 307200.
std::uint64_t sampleCount(const DisparityPlane& plane) {
    return static_cast<std::uint64_t>(plane.height) * static_cast<std::uint64_t>(plane.stride) / 2;
}

// The filter's region bound from the header's window, or -1 (filter nothing) when the width has no
// resolution factor or the product is not a usable count.
std::int64_t speckleMaxSize(const DisparityFrameHeader& header, std::int32_t width) {
    const float phi = resolutionFactorForWidth(width);
    if (std::isnan(phi)) return -1;
    // An 11 by 11 window at a factor of 1 allows regions of up to 121 samples.
    const float size =
        static_cast<float>(header.speckleWindowWidth) * phi * static_cast<float>(header.speckleWindowHeight);
    // Written as a negated comparison so that NaN, which fails every comparison, is turned away
    // together with negative products.
    if (!(size >= 0.0f)) return -1;
    // Converting a float beyond the 64-bit range is undefined, so the bound saturates shortly
    // before that limit.
    if (size >= 9.0e18f) return INT64_MAX;
    return static_cast<std::int64_t>(std::floor(size));
}

}  // namespace

std::uint64_t DisparitySensorFrame::serializedSize() const {
    // The size is reckoned from the plane before anything is coded: 480 rows of 1280 bytes give
    // 614400 * 3 / 2 + 392 = 921992. What was really written is known only afterwards and is the
    // return value of serialize.
    return static_cast<std::uint64_t>(raw.height) * static_cast<std::uint64_t>(raw.stride) * 3 / 2 + 392;
}

std::uint64_t DisparitySensorFrame::serialize(SerializationBuffer& buffer) const {
    RecordWriter writer(buffer, serializedSize());
    const DisparityFrameHeader& h = raw.info;
    writer.fields([&h](auto& out) {
        out.value(1, h.intrinsicsA);
        out.value(2, h.stereoParameters);
        out.value(3, h.timestamp);
        out.value(4, h.extrinsicsA);
        out.value(5, h.extrinsicsB);
    });
    ByteBuffer coded;
    // A plane without memory is coded as zero samples, whatever its height and stride say. Tag 7
    // is written in either case.
    encodeDisparity16(reinterpret_cast<const std::uint16_t*>(raw.pixels.data),
                      raw.pixels.data ? sampleCount(raw) : 0, coded);
    writer.field(7, coded.data, coded.size);
    writer.fields([&h](auto& out) {
        out.value(8, h.intrinsicsB);
        out.value(9, h.disparityOffset);
        out.value(10, h.exposureDuration);
        out.value(11, h.intrinsicsC);
        out.value(12, h.disparityBias);
        out.value(13, h.speckleWindowWidth);
        out.value(14, h.speckleWindowHeight);
        out.value(15, h.reserved15);
        out.value(16, h.reserved16);
        out.value(17, h.focalB);
        out.value(18, h.focalC);
    });
    return writer.written();
}

std::uint64_t DisparitySensorFrame::deserializeFrom(const SensorDepthFrameMetadata&, const ByteBuffer& bytes,
                                                    std::uint64_t offset) {
    OrderedFieldReader reader(bytes, offset);
    // Work starts from the frame's present header, so an optional field that is missing and has no
    // default below keeps its earlier value.
    DisparityFrameHeader h = raw.info;
    // The chain stops at the first of these five fields that cannot be read, and the ones after it
    // are not attempted.
    reader.read(1, h.intrinsicsA) && reader.read(2, h.stereoParameters) && reader.read(3, h.timestamp) &&
        reader.read(4, h.extrinsicsA) && reader.read(5, h.extrinsicsB);
    // Both numbers are unsigned; without the test an offset past the end would wrap round to a
    // huge remainder.
    const std::uint64_t available = bytes.size > offset ? bytes.size - offset : 0;
    std::int32_t w = h.intrinsicsA.width, height = h.intrinsicsA.height;
    // The size comes from the record itself, so it is held against the bytes that remain before
    // memory is sized by it. An implausible size yields an empty plane.
    if (!plausibleSampleCount(w, height, available)) w = height = 0;
    sizeSensorImage(raw, w, height);
    // Samples the record does not carry are "no measurement", never left as unset memory.
    fillSamples(raw, kInvalidDisparity);
    TaggedField samples;
    // Tag 6 holds samples that are copied as they stand; tag 7 is tried only when tag 6 is absent.
    if (reader.readOptional(6, samples)) {
        // Raw samples longer than the plane are refused rather than cut to fit.
        if (samples.length <= raw.pixels.size && samples.length)
            std::memcpy(raw.pixels.data, samples.value, samples.length);
    } else if (reader.readOptional(7, samples)) {
        // The plane's sample count goes along as the room available for decoded samples.
        decodeDisparity16(samples.value, samples.length, reinterpret_cast<std::uint16_t*>(raw.pixels.data),
                          sampleCount(raw));
    }
    reader.readOptional(8, h.intrinsicsB);
    reader.readOptional(9, h.disparityOffset);
    reader.readOptional(10, h.exposureDuration);
    reader.readOptional(11, h.intrinsicsC);
    if (!reader.readOptional(12, h.disparityBias)) h.disparityBias = 0.0f;
    if (!reader.readOptional(13, h.speckleWindowWidth)) h.speckleWindowWidth = kDefaultSpeckleWindow;
    if (!reader.readOptional(14, h.speckleWindowHeight)) h.speckleWindowHeight = kDefaultSpeckleWindow;
    reader.readOptional(15, h.reserved15);
    reader.readOptional(16, h.reserved16);
    // The fallbacks use the focal lengths of cameras B and C, so tags 8 and 11 have to be read
    // before this point.
    if (!reader.readOptional(17, h.focalB)) h.focalB = h.intrinsicsB.fx;
    if (!reader.readOptional(18, h.focalC)) h.focalC = h.intrinsicsC.fx;
    raw.info = h;
    return reader.consumed();
}

// Fills only the entries this frame knows. The second extrinsics go both to the registration and
// to entry 0, the first go to entry 2, and entry 1 is left as the caller had it.
void DisparitySensorFrame::exportMetadata(SensorDepthFrameMetadata& m) const {
    const DisparityFrameHeader& h = raw.info;
    m.sensorKind = 1;
    m.timestamp = h.timestamp;
    m.exposureDuration = h.exposureDuration;
    m.depthIntrinsics = h.intrinsicsA;
    m.registrationExtrinsics = h.extrinsicsB;
    m.registered = 0;
    m.extrinsicsEntries[0].registered = 0;
    m.extrinsicsEntries[0].setValues(h.extrinsicsB);
    m.extrinsicsEntries[2].registered = 0;
    m.extrinsicsEntries[2].setValues(h.extrinsicsA);
}

std::unique_ptr<SensorFrame> DisparitySensorFrame::clone() const {
    auto copy = std::make_unique<DisparitySensorFrame>();
    copy->raw = raw;
    copy->work = work;
    return copy;
}

// Gives a frame of the same size and header in which no sample holds a measurement; its work plane
// stays empty.
std::unique_ptr<SensorFrame> DisparitySensorFrame::cloneBlank() const {
    auto copy = std::make_unique<DisparitySensorFrame>();
    sizeSensorImage(copy->raw, raw.width, raw.height);
    copy->raw.info = raw.info;
    fillSamples(copy->raw, kInvalidDisparity);
    return copy;
}

std::unique_ptr<SensorFrame> DisparitySensorFrame::downsampled() const {
    auto half = std::make_unique<DisparitySensorFrame>();
    decimateImage16(raw, half->raw, &DisparityFrameHeader::intrinsicsA);
    // The halved intrinsics are saved first because resetting the header would wipe them.
    // Everything else, the timestamp included, returns to its default.
    const VL::Intrinsics scaled = half->raw.info.intrinsicsA;
    half->raw.info = DisparityFrameHeader{};
    half->raw.info.intrinsicsA = scaled;
    return half;
}

void DisparitySensorFrame::reset() {
    resetSensorImage(raw);
}

void DisparitySensorFrame::addTimeOffset(double seconds) {
    raw.info.timestamp += seconds;
}

void DisparitySensorFrame::copyFrom(const SensorFrame& other) {
    // A frame of another kind is ignored and leaves this one unchanged.
    if (const auto* source = dynamic_cast<const DisparitySensorFrame*>(&other)) {
        if (source == this) return;
        raw = source->raw;
        work = source->work;
    }
}

void DisparitySensorFrame::computeDepth(const SensorDepthFrameMetadata& metadata, DepthImage& depth,
                                        DepthImage& shift, int mode) {
    DisparityThreadState& state = disparityFrameThreadState();
    depth.allocate(raw.width, raw.height);
    const DisparityPlane* source = &raw;
    bool filtered = false;
    if (mode != 0) {
        // The header is copied with the samples, which is why the window can be read from the work
        // plane.
        work = raw;
        const std::int64_t maxSize = speckleMaxSize(work.info, work.width);
        if (maxSize >= 0 && work.pixels.data) {
            // The filter takes its stride in samples, not bytes.
            filterSpecklesDisparity16Fast(reinterpret_cast<std::uint16_t*>(work.pixels.data), work.width,
                                          work.height, work.stride / 2, maxSize, 128, state.scratch);
            filtered = true;
        }
        // Used even when no filtering took place; the work plane then equals the raw one.
        source = &work;
    }
    depthFromDisparityPlane(*source, depth, state.table.data(), false);
    const float params[3] = {6.5f, 90.0f, 0.078f};
    setDepthImageInfo(depth, metadata, params, 1, 0.0f, nullptr);
    // Set after the general image info so that this value is the one that stands.
    depth.info.processingFlags = filtered ? kSpecklesFiltered : 0;

    shift.allocate(depth.width, depth.height);
    for (std::int32_t i = 0; i < depth.height && shift.pixels.size; ++i) {
        const float* d = depth.row(i);
        float* s = shift.row(i);
        // Shift grows with depth towards 1134.8334: a depth of 500 gives 534.8334 and 1000 gives
        // 834.8334. A NaN depth stays NaN.
        for (std::int32_t j = 0; j < depth.width; ++j) s[j] = 1134.8334f - 300000.0f / d[j];
    }
    setDepthImageInfo(shift, metadata, params, 1, 0.0f, nullptr);
    shift.info.processingFlags = 0;
}

}  // namespace kv
