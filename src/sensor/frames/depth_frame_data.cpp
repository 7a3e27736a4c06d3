/*
 * Stores a depth frame record as a run of tagged fields and rebuilds it from them, and passes
 * depth requests on to the raw sensor frame. Writing first serializes the raw frame and the
 * extrinsics list into scratch buffers, so the block can be sized exactly before it is filled.
 * Reading resets the record, takes fields in the order they come, then fills in values that were
 * absent and stamps the final metadata on the images. Order matters, because images and raw
 * samples are sized from the intrinsics of tag 1, and tag 16 needs the frame that tag 15 creates.
 */
#include "sensor/frames/depth_frame_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "sensor/camera/extrinsics_entry_serializers.h"
#include "sensor/frames/depth_sensor_frame.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

// A pixel size of zero is what other code tests to decide that depth must be computed, so emptying
// the image also asks for a fresh computation.
void emptyImage(DepthImage& image) {
    image.pixels.resize(0);
    image.info = DepthImageInfo{};
    image.width = image.height = 0;
    image.stride = 0;
    image.auxiliaryAction = nullptr;
    image.prepareAction = nullptr;
}

// The smaller of the size the image claims and the bytes it holds, so a writer never copies past
// the pixels. Negative dimensions count as 0.
std::uint64_t imageBytes(const DepthImage& image) {
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(image.height, 0)) *
                            static_cast<std::uint64_t>(std::max<std::int64_t>(image.stride, 0));
    return std::min(n, image.pixels.size);
}

// Appends tagged fields to a block sized in advance.
class FieldAppender {
  public:
    explicit FieldAppender(ByteBuffer& out) : out_(out) {}
    // There is no bounds check: the caller must have sized the block for each field plus its
    // 8-byte header.
    void field(std::uint32_t tag, const void* value, std::uint64_t length) {
        const FieldHeader header{tag, static_cast<std::uint32_t>(length)};
        std::memcpy(out_.data + pos_, &header, sizeof header);
        if (length) std::memcpy(out_.data + pos_ + sizeof header, value, length);
        pos_ += sizeof header + length;
    }
    std::uint64_t position() const { return pos_; }

  private:
    ByteBuffer& out_;
    std::uint64_t pos_ = 0;
};

// Takes width x height floats from a tag-9 or tag-10 value into an image of the depth camera's
// size; a value that does not hold them all is not taken.
bool readImageField(const TaggedField& field, const VL::Intrinsics& intrinsics, DepthImage& image) {
    const std::int32_t w = intrinsics.width, h = intrinsics.height;
    if (w < 0 || h < 0) return false;
    const std::uint64_t bytes = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
    if (bytes > field.length) return false;
    // An existing allocation of the right size is reused. Bytes in the field beyond width x height
    // x 4 are ignored.
    if ((image.width != w || image.height != h || image.pixels.size < bytes) && !image.allocate(w, h))
        return false;
    if (bytes) std::memcpy(image.pixels.data, field.value, bytes);
    image.info = DepthImageInfo{};
    return true;
}

}  // namespace

// The raw frame has a single owner, so a copy needs a clone of it rather than a shared pointer.
DepthFrameData::DepthFrameData(const DepthFrameData& other)
    : metadata(other.metadata),
      rawFrame(other.rawFrame ? other.rawFrame->clone() : nullptr),
      rawValueImage(other.rawValueImage),
      depthImage(other.depthImage),
      hasRawValueImage(other.hasRawValueImage),
      hasDepthImage(other.hasDepthImage) {}

void DepthFrameData::reset() {
    metadata = SensorDepthFrameMetadata{};
    emptyImage(rawValueImage);
    emptyImage(depthImage);
    if (rawFrame) rawFrame->reset();
}

// The result replaces the contents of both images, but the has-flags are left as they are, and
// serialize writes an image only when its flag is set.
void DepthFrameData::computeDepthImage(int mode) {
    if (rawFrame) rawFrame->computeDepth(metadata, depthImage, rawValueImage, mode);
}

bool DepthFrameData::canApplyExpensiveCorrection() const {
    return metadata.sensorKind == 1 || (metadata.sensorKind == 0 && metadata.registered == 0);
}

bool DepthFrameData::serialize(ByteBuffer& out) const {
    MemoryBlockBuffer rawRecord;
    const bool withRaw = rawFrame && rawFrame->isSerializable();
    // The raw record's length enters the total, so it has to be serialized before the output is
    // sized.
    if (withRaw) rawFrame->serialize(rawRecord);
    const std::uint64_t r = rawRecord.size();

    ExtrinsicsEntryListSerializer list;
    list.assign(std::vector<SensorDepthFrameMetadataExtrinsicsFullInfo>(
        metadata.extrinsicsEntries,
        metadata.extrinsicsEntries + SensorDepthFrameMetadata::kExtrinsicsEntryCount));
    MemoryBlockBuffer listRecord;
    list.serialize(listRecord);
    const std::uint64_t e = listRecord.size();

    const std::uint64_t sizeRaw = hasRawValueImage ? imageBytes(rawValueImage) : 0;
    const std::uint64_t sizeDepth = hasDepthImage ? imageBytes(depthImage) : 0;
    // The fixed part is ten fields of 209 value bytes with 80 bytes of headers, plus 8 for the
    // list's header, 297 in all. The optional fields add 8 and their length each. FieldAppender
    // relies on this sum, so a new field must be counted here too.
    const std::uint64_t total = kFixedFieldBytes + (withRaw ? 8 + r : 0) + (sizeRaw ? 8 + sizeRaw : 0) +
                                (sizeDepth ? 8 + sizeDepth : 0) + e;
    if (!out.resize(total)) return false;

    // Some fields are copied by byte offset into the metadata struct, so moving its members
    // changes what tags 3, 4 and 5 hold. The reader uses the same offsets.
    const auto* m = reinterpret_cast<const std::uint8_t*>(&metadata);
    FieldAppender w(out);
    // Written first because the reader needs the width and height before it can accept images or
    // raw samples.
    w.field(1, &metadata.depthIntrinsics, 44);
    w.field(2, metadata.depthParameters, 12);
    w.field(3, m + 188, 12);
    w.field(4, m + 136, 40);
    w.field(5, m + 64, 72);
    w.field(6, &metadata.timestamp, 8);
    w.field(8, &metadata.depthUnitValue, 4);
    w.field(15, &metadata.sensorKind, 1);
    w.field(17, &metadata.exposureDuration, 8);
    w.field(11, &metadata.tag11Integer, 8);
    if (withRaw) {
        // A depth sensor frame goes under tag 7, which the reader can decode even without a frame
        // in place. Other kinds use tag 16 and depend on tag 15, which is written earlier.
        const bool depthSensor = dynamic_cast<const DepthSensorFrame*>(rawFrame.get()) != nullptr;
        w.field(depthSensor ? 7 : 16, rawRecord.block().data, r);
    }
    if (sizeRaw) w.field(9, rawValueImage.pixels.data, sizeRaw);
    if (sizeDepth) w.field(10, depthImage.pixels.data, sizeDepth);
    w.field(18, listRecord.block().data, e);
    return true;
}

// The old contents are gone as soon as this starts, so a false result leaves a partly filled
// record, not the previous one.
bool DepthFrameData::deserialize(const ByteBuffer& bytes) {
    reset();
    // NaN and 255 mark the unit value and the sensor kind as not yet read. Both are replaced after
    // the loop if no field supplied them.
    metadata.depthUnitValue = unknownFloat();
    metadata.sensorKind = 255;
    auto* m = reinterpret_cast<std::uint8_t*>(&metadata);
    TaggedFieldCursor cursor(bytes);
    TaggedField f;
    while (cursor.next(f)) {
        switch (f.tag) {
            case 1:
                if (!f.read(metadata.depthIntrinsics)) break;
                if (metadata.sensorKind != 1) metadata.sensorIntrinsics = metadata.depthIntrinsics;
                // An unreadable tag 1 is skipped, but one that reads as invalid intrinsics ends
                // the whole read.
                if (!metadata.depthIntrinsics.isValid()) return false;
                break;
            case 2:
                f.copyTo(metadata.depthParameters, 12);
                break;
            case 3:
                f.copyTo(m + 188, 12);
                break;
            case 4:
                f.copyTo(m + 136, 40);
                break;
            case 5:
                f.copyTo(m + 64, 72);
                break;
            case 6:
                if (f.read(metadata.timestamp) && metadata.sensorKind != 1)
                    metadata.sensorTimestamp = metadata.timestamp;
                break;
            case 7:
                if (!rawFrame) rawFrame = std::make_unique<DepthSensorFrame>();
                rawFrame->deserializeFrom(metadata, f.view(), 0);
                break;
            case 8:
                f.read(metadata.depthUnitValue);
                break;
            case 9:
                if (readImageField(f, metadata.depthIntrinsics, rawValueImage)) hasRawValueImage = true;
                break;
            case 10:
                if (readImageField(f, metadata.depthIntrinsics, depthImage)) hasDepthImage = true;
                break;
            case 11:
                f.read(metadata.tag11Integer);
                break;
            case 15:
                if (f.read(metadata.sensorKind)) {
                    // A new frame replaces the current one along with any samples it has decoded,
                    // so this tag must precede the raw data. If no frame can be made for the kind,
                    // the current one stays.
                    if (auto frame = makeSensorFrame(metadata.sensorKind)) rawFrame = std::move(frame);
                }
                break;
            case 16:
                if (rawFrame) rawFrame->deserializeFrom(metadata, f.view(), 0);
                break;
            case 18: {
                // A list longer than the nine entries is refused by the list reader, which then
                // hands out nothing beyond what fits.
                ExtrinsicsEntryListSerializer list;
                list.deserialize(f.view(), 0);
                const auto entries = list.readOut();
                const std::size_t n =
                    std::min<std::size_t>(entries.size(), SensorDepthFrameMetadata::kExtrinsicsEntryCount);
                std::copy(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n),
                          metadata.extrinsicsEntries);
                break;
            }
            default:
                break;
        }
    }
    // Without a stored unit value, a registered frame derives it from the float 20 bytes into the
    // tag 4 block, scaled by 1000: 0.025 gives 25. An unregistered frame gets 0.
    if (std::isnan(metadata.depthUnitValue)) {
        float tz;
        std::memcpy(&tz, m + 156, sizeof tz);
        metadata.depthUnitValue =
            metadata.registered ? static_cast<float>(static_cast<double>(tz) * 1000.0) : 0.0f;
    }
    if (metadata.sensorKind == 255) metadata.sensorKind = 0;
    // Runs after the loop so that the raw frame's header is applied on top of the fields read one
    // by one.
    if (rawFrame) rawFrame->exportMetadata(metadata);
    // readImageField cleared the image info, and later fields may have changed the metadata, so
    // the info is set only now that the metadata is final.
    if (rawValueImage.pixels.size || depthImage.pixels.size) {
        setDepthImageInfo(rawValueImage, metadata, metadata.depthParameters, metadata.depthFormatCode,
                          metadata.depthUnitValue, nullptr);
        setDepthImageInfo(depthImage, metadata, metadata.depthParameters, metadata.depthFormatCode,
                          metadata.depthUnitValue, nullptr);
    }
    return true;
}

}  // namespace kv
