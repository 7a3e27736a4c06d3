/*
 * Holds the raw 16-bit samples of a depth sensor with a header taken from the frame's metadata,
 * and turns them into depth. Samples are packed by an 11-bit codec for storage and unpacked to the
 * size given by the metadata's intrinsics. The same header steers the depth conversion, and
 * exportMetadata writes it back to the metadata. The rest makes blank, copied, halved or synthetic
 * frames, and copyFrom resamples one frame into another through a lens distortion table.
 */
#include "sensor/frames/depth_sensor_frame.h"

#include <cstring>

#include "sensor/codecs/shift11_codec.h"
#include "sensor/depth/expensive_correction.h"
#include "sensor/depth/shift_to_depth.h"
#include "sensor/depth/unprojection_table.h"
#include "sensor/image/image_downsampling.h"

namespace kv {

DepthSensorHeader depthSensorHeaderOf(const SensorDepthFrameMetadata& metadata) {
    DepthSensorHeader header;
    // The header is the leading bytes of the metadata struct, so both types must keep the same
    // layout over that length.
    std::memcpy(static_cast<void*>(&header), &metadata, kDepthSensorHeaderSize);
    return header;
}

std::uint64_t DepthSensorFrame::serializedSize() const {
    return static_cast<std::uint64_t>(image.height) * static_cast<std::uint64_t>(image.stride);
}

std::uint64_t DepthSensorFrame::serialize(SerializationBuffer& buffer) const {
    // The samples are read as one run of width x height, which presumes rows without padding, the
    // layout that deserializeFrom sets up. No pixels means a count of 0.
    const std::uint64_t count =
        image.pixels.data ? static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height)
                          : 0;
    ByteBuffer coded;
    coded.resize(shift11EncodedCapacity(count));
    // The buffer is sized for the codec's capacity figure, and only the n bytes actually produced
    // are stored.
    const std::uint64_t n = encodeShift11(reinterpret_cast<const std::uint16_t*>(image.pixels.data), count,
                                          coded.data, coded.size);
    const std::uint64_t start = buffer.size();
    if (n) buffer.reserve(start + n);
    return writeToSerializationBuffer(buffer, coded.data, n) ? n : 0;
}

// The bytes carry no size of their own here, so the metadata must already hold the right
// intrinsics.
std::uint64_t DepthSensorFrame::deserializeFrom(const SensorDepthFrameMetadata& metadata,
                                                const ByteBuffer& bytes, std::uint64_t offset) {
    const std::int32_t w = metadata.depthIntrinsics.width, h = metadata.depthIntrinsics.height;
    // Compared before subtracting, because the unsigned difference would wrap to a huge number for
    // an offset past the end.
    const std::uint64_t available = bytes.size > offset ? bytes.size - offset : 0;
    ByteBuffer decoded;
    if (plausibleSampleCount(w, h, available) && bytes.data) {
        decoded = decodeShift11(bytes.data + offset, available,
                                static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h));
    }
    // Swapped even when nothing was decoded, so a failed read empties the frame instead of leaving
    // old samples under the new header.
    image.pixels.swap(decoded);
    const bool sized = image.pixels.size > 0;
    image.width = sized ? w : 0;
    image.height = sized ? h : 0;
    image.stride = sized ? 2 * static_cast<std::int64_t>(w) : 0;
    image.info = depthSensorHeaderOf(metadata);
    return bytes.size;
}

void DepthSensorFrame::exportMetadata(SensorDepthFrameMetadata& m) const {
    exportDepthSensorHeader(m, reinterpret_cast<const std::uint8_t*>(&image.info));
}

// The generator starts from 0 on each call, so a given size yields the same picture every time.
// Samples range from 400 to 1069; the first draw is 2531011 >> 16 = 38, which gives 438.
void DepthSensorFrame::fillTestPattern(const SensorDepthFrameMetadata& m) {
    const std::int32_t w = m.depthIntrinsics.width, h = m.depthIntrinsics.height;
    sizeSensorImage(image, w, h);
    image.info = depthSensorHeaderOf(m);
    if (image.width <= 0 || image.height <= 0 || !image.pixels.data) return;
    std::uint32_t x = 0;
    auto next = [&x] {
        x = x * 214013u + 2531011u;
        return (x >> 16) & 0x7FFFu;
    };
    for (std::int32_t i = 0; i < image.height; ++i) {
        std::uint16_t* row = image.row(i);
        for (std::int32_t j = 0; j < image.width; ++j)
            row[j] = static_cast<std::uint16_t>(next() % 670 + 400);
    }
    // Scatters zero samples over the image. Positions can repeat, so there are at most 100 of
    // them.
    for (int k = 0; k < 100; ++k) {
        const std::uint32_t column = next() % static_cast<std::uint32_t>(image.width);
        const std::uint32_t row = next() % static_cast<std::uint32_t>(image.height);
        image.row(static_cast<std::int32_t>(row))[column] = 0;
    }
}

void DepthSensorFrame::resetFromMetadata(const SensorDepthFrameMetadata& m) {
    sizeSensorImage(image, m.depthIntrinsics.width, m.depthIntrinsics.height);
    image.info = depthSensorHeaderOf(m);
    fillSamples(image, 0);
}

std::unique_ptr<SensorFrame> DepthSensorFrame::clone() const {
    auto copy = std::make_unique<DepthSensorFrame>();
    copy->image = image;
    return copy;
}

// Keeps the size and the header but sets the samples to 0, unlike clone, which copies them too.
std::unique_ptr<SensorFrame> DepthSensorFrame::cloneBlank() const {
    auto copy = std::make_unique<DepthSensorFrame>();
    sizeSensorImage(copy->image, image.width, image.height);
    copy->image.info = image.info;
    fillSamples(copy->image, 0);
    return copy;
}

std::unique_ptr<SensorFrame> DepthSensorFrame::downsampled() const {
    auto half = std::make_unique<DepthSensorFrame>();
    decimateImage16(image, half->image, &DepthSensorHeader::sensorIntrinsics);
    // Saved before the header is cleared, because the intrinsics are the only header value a
    // halved frame keeps; the timestamp and the rest return to defaults.
    const VL::Intrinsics scaled = half->image.info.sensorIntrinsics;
    half->image.info = DepthSensorHeader{};
    half->image.info.sensorIntrinsics = scaled;
    return half;
}

void DepthSensorFrame::reset() {
    resetSensorImage(image);
}

void DepthSensorFrame::addTimeOffset(double seconds) {
    image.info.sensorTimestamp += seconds;
}

// Mode 2 takes the refined path; any other mode takes the plain one. Both fill the depth and the
// shift image, and both get the stride in samples, hence the division by 2.
void DepthSensorFrame::computeDepth(const SensorDepthFrameMetadata& metadata, DepthImage& depth,
                                    DepthImage& shift, int mode) {
    const DepthSensorHeader& h = image.info;
    const std::uint16_t* samples = reinterpret_cast<const std::uint16_t*>(image.pixels.data);
    if (mode == 2) {
        DepthContext* context = DepthContextPool::instance().get(h, true);
        // The parameter pair counts only when its flag is set; otherwise zeros are passed,
        // whatever the header holds.
        const bool corrected = h.perColumnCorrectionFlag != 0;
        depthFromShiftRefined(context, metadata, depth, shift, samples, image.width, image.height,
                              image.stride / 2, corrected ? h.parameterPair[0] : 0.0f,
                              corrected ? h.parameterPair[1] : 0.0f, h.depthFormatCode, h.depthUnitValue);
        return;
    }
    depthFromShiftSamples(h, samples, image.width, image.height, image.stride / 2, metadata, depth, shift);
}

// Fills this frame by looking up, for each of its pixels, where the source lens put that point,
// and taking the nearest sample by truncation. Pixels with no source position keep their previous
// value, so prepare the frame first, for instance with resetFromMetadata. Another frame type, the
// frame itself or a frame without pixels changes nothing.
void DepthSensorFrame::copyFrom(const SensorFrame& other) {
    const auto* source = dynamic_cast<const DepthSensorFrame*>(&other);
    if (!source || source == this || !image.pixels.data) return;
    const VL::Intrinsics& K = source->image.info.sensorIntrinsics;
    auto table = UnprojectionTableCache::instance().get(K, false);
    // Sources are read within their pixels and destinations written within theirs, whatever the
    // intrinsics say.
    const std::int32_t srcW = std::min(K.width, source->image.width);
    const std::int32_t srcH = std::min(K.height, source->image.height);
    const std::int32_t rows = std::min(K.height, image.height), cols = std::min(K.width, image.width);
    for (std::int32_t i = 0; i < rows; ++i) {
        std::uint16_t* out = image.row(i);
        for (std::int32_t j = 0; j < cols; ++j) {
            // Without distortion the centre j + 0.5 truncates back to j, so the copy is one to
            // one.
            float u = static_cast<float>(j) + 0.5f, v = static_cast<float>(i) + 0.5f;
            if (!table->noDistortion) {
                const PixelPosition p = table->distortedMap.row(i)[j];
                u = p.x;
                v = p.y;
            }
            // Written as a negated test so that NaN is skipped too, which keeps the casts below
            // defined. A position of -0.4 passes and truncates to column 0.
            if (!(u > -1.0f && u < static_cast<float>(srcW) && v > -1.0f && v < static_cast<float>(srcH)))
                continue;
            const std::int32_t c = static_cast<std::int32_t>(u), r = static_cast<std::int32_t>(v);
            if (c >= 0 && c < srcW && r >= 0 && r < srcH) out[j] = source->image.row(r)[c];
        }
    }
}

}  // namespace kv
