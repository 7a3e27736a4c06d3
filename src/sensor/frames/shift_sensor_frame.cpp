/*
 * Stores, reads and converts frames of 16-bit shift samples held in one image, whose info is the
 * frame header. Serializing writes the header fields and then the coded samples, and
 * deserializeFrom asks for the same tags in the same order. computeDepth turns the samples into a
 * depth plane and a plane of raw shifts, using the three model distances of the header. Sizing the
 * image can reset its header, so the methods here size first and set the header afterwards.
 */
#include "sensor/frames/shift_sensor_frame.h"

#include <cstring>

#include "sensor/codecs/shift11_codec.h"
#include "sensor/depth/shift_to_depth.h"
#include "sensor/image/image_downsampling.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

std::uint64_t sampleCount(const Image<std::uint16_t, ShiftFrameHeader>& image) {
    return static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
}

// Written and read as one value under tag 4, so the order and type of the members are part of the
// record format.
struct ModelDistances {
    float emitter;
    float reference;
    float pixelSize;
};

}  // namespace

// Raw pixel bytes plus a fixed 104. It is the size handed to the record writer, while serialize
// returns the count really written, since the coded samples have their own length.
std::uint64_t ShiftSensorFrame::serializedSize() const {
    return static_cast<std::uint64_t>(image.height) * static_cast<std::uint64_t>(image.stride) + 104;
}

std::uint64_t ShiftSensorFrame::serialize(SerializationBuffer& buffer) const {
    RecordWriter writer(buffer, serializedSize());
    const ShiftFrameHeader& h = image.info;
    writer.value(0, h.intrinsics);
    writer.value(1, h.timestamp);
    writer.value(3, h.exposureDuration);
    writer.value(2, h.extrinsics);
    writer.value(4, ModelDistances{h.emitterDistance, h.referenceDistance, h.referencePixelSize});
    // An image without pixels is written with a count of zero, whatever its size says. The samples
    // are coded as one contiguous run, so the rows must be packed (stride = 2 * width).
    const std::uint64_t count = image.pixels.data ? sampleCount(image) : 0;
    ByteBuffer coded;
    coded.resize(shift11EncodedCapacity(count));
    const std::uint64_t n = encodeShift11(reinterpret_cast<const std::uint16_t*>(image.pixels.data), count,
                                          coded.data, coded.size);
    writer.field(7, coded.data, n);
    return writer.written();
}

std::uint64_t ShiftSensorFrame::deserializeFrom(const SensorDepthFrameMetadata&, const ByteBuffer& bytes,
                                                std::uint64_t offset) {
    OrderedFieldReader reader(bytes, offset);
    // Work on a copy of the header: sizing the image below may reset image.info.
    ShiftFrameHeader h = image.info;
    ModelDistances distances{h.emitterDistance, h.referenceDistance, h.referencePixelSize};
    // Stops at the first field that cannot be read; the samples are then not looked for, and the
    // image keeps its earlier size and pixels.
    const bool header = reader.read(0, h.intrinsics) && reader.read(1, h.timestamp) &&
                        reader.read(3, h.exposureDuration) && reader.read(2, h.extrinsics) &&
                        reader.read(4, distances);
    h.emitterDistance = distances.emitter;
    h.referenceDistance = distances.reference;
    h.referencePixelSize = distances.pixelSize;
    TaggedField coded;
    if (header && reader.read(7, coded)) {
        const std::int32_t w = h.intrinsics.width, height = h.intrinsics.height;
        ByteBuffer decoded;
        // Checked before decoding, because the size comes from the record and decides how much
        // memory is asked for. A refused size leaves decoded empty and so ends in the 0 x 0 image
        // below.
        if (plausibleSampleCount(w, height, coded.length)) {
            decoded = decodeShift11(coded.value, coded.length,
                                    static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(height));
        }
        if (decoded.size) {
            sizeSensorImage(image, w, height);
            std::memcpy(image.pixels.data, decoded.data, decoded.size);
        } else {
            sizeSensorImage(image, 0, 0);
        }
    }
    // Must follow the sizing, which clears the info when the size changes. It also runs when a
    // field was missing.
    image.info = h;
    return reader.consumed();
}

void ShiftSensorFrame::exportMetadata(SensorDepthFrameMetadata& m) const {
    const ShiftFrameHeader& h = image.info;
    const ExtrinsicsValues& e = h.extrinsics;
    // Registered means that all seven values are exactly zero. One NaN among them makes the
    // comparison false, and so does an identity rotation with qw = 1.
    const bool registered = e.tx == 0.0f && e.ty == 0.0f && e.tz == 0.0f && e.qx == 0.0f && e.qy == 0.0f &&
                            e.qz == 0.0f && e.qw == 0.0f;
    m.registered = registered ? 1 : 0;
    m.registrationExtrinsics = e;
    m.extrinsicsEntries[0].registered = m.registered;
    m.extrinsicsEntries[0].setValues(e);
    m.sensorIntrinsics = h.intrinsics;
    m.shiftToDepthConfig =
        makeShiftToDepthConfig(h.emitterDistance, h.referenceDistance, h.referencePixelSize);
    m.depthFormatCode = 1;
    m.depthUnitValue = 0.0f;
}

// The image assignment copies the pixels too, so the two frames share no samples.
std::unique_ptr<SensorFrame> ShiftSensorFrame::clone() const {
    auto copy = std::make_unique<ShiftSensorFrame>();
    copy->image = image;
    return copy;
}

std::unique_ptr<SensorFrame> ShiftSensorFrame::cloneBlank() const {
    auto copy = std::make_unique<ShiftSensorFrame>();
    // Size before copying the header, as a new size resets the info. The fill value 0 is one that
    // computeDepth gives no depth.
    sizeSensorImage(copy->image, image.width, image.height);
    copy->image.info = image.info;
    fillSamples(copy->image, 0);
    return copy;
}

std::unique_ptr<SensorFrame> ShiftSensorFrame::downsampled() const {
    auto half = std::make_unique<ShiftSensorFrame>();
    decimateImage16(image, half->image);
    // Only the three model distances carry over, so the smaller frame still converts to depth;
    // timestamp, exposure, extrinsics and intrinsics return to their defaults.
    half->image.info = ShiftFrameHeader{};
    half->image.info.emitterDistance = image.info.emitterDistance;
    half->image.info.referenceDistance = image.info.referenceDistance;
    half->image.info.referencePixelSize = image.info.referencePixelSize;
    return half;
}

void ShiftSensorFrame::reset() {
    resetSensorImage(image);
}

void ShiftSensorFrame::addTimeOffset(double seconds) {
    // An unknown timestamp is NaN and stays NaN.
    image.info.timestamp += seconds;
}

// The mode is ignored: each sample is converted by the same formula, a / (s + b) + c, with
// coefficients computed once per frame from the header, not from the metadata.
void ShiftSensorFrame::computeDepth(const SensorDepthFrameMetadata& metadata, DepthImage& depth,
                                    DepthImage& shift, int) {
    const ShiftFrameHeader& h = image.info;
    const float params[3] = {h.emitterDistance, h.referenceDistance, h.referencePixelSize};
    ShiftToDepthCoefficients k;
    computeShiftToDepthCoefficients(k, params, 1, 0.0);
    fillUnknown(depth, image.width, image.height);
    fillUnknown(shift, image.width, image.height);
    // Without pixels, both planes stay as fillUnknown left them, but their infos are still set
    // below.
    if (image.pixels.data && depth.pixels.size && shift.pixels.size) {
        for (std::int32_t i = 0; i < image.height; ++i) {
            const std::uint16_t* s = image.row(i);
            float* d = depth.row(i);
            float* t = shift.row(i);
            for (std::int32_t j = 0; j < image.width; ++j) {
                t[j] = static_cast<float>(s[j]);
                // Shifts 0 and 2047, the two ends of the 11-bit range, get no depth and keep the
                // unknown fill, while the shift plane still receives them as 0.0 and 2047.0.
                if (s[j] != 0 && s[j] != 2047) d[j] = static_cast<float>(k.a / (s[j] + k.b) + k.c);
            }
        }
    }
    setDepthImageInfo(depth, metadata, params, 1, 0.0f, nullptr);
    setDepthImageInfo(shift, metadata, params, 1, 0.0f, nullptr);
}

}  // namespace kv
