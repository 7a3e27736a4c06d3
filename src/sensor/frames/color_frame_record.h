#pragma once

#include <cstdint>
#include <functional>

#include "core/files/byte_buffer.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/frames/image_codec_settings.h"
#include "sensor/serialization/serialization_buffer.h"

namespace kv {

// Tags of the colour-frame record's image payload: a JPEG file, or a video access unit with the
// stream number, the parameter sets and the key-frame flag in front of it.
constexpr uint32_t kJpegPayloadTag = 5;
constexpr uint32_t kAccessUnitTag = 13;
constexpr uint32_t kParameterSetTag = 14;
constexpr uint32_t kStreamNumberTag = 15;
constexpr uint32_t kKeyFrameTag = 16;
// The record's first field: a reader finds the next record by it.
constexpr uint32_t kColorRecordFirstTag = 19;

using ImageEncoder =
    std::function<void(const ColorFrameData&, ByteBuffer& encoded, ImageCodecSettings* settings)>;
using PayloadWriter =
    std::function<void(SerializationBuffer&, const ByteBuffer& encoded, const ImageCodecSettings* settings)>;

// The frame's record: its metadata fields, with the payload that writePayload writes from what
// encodeImage made in the middle. Returns the bytes written.
uint64_t writeColorFrameRecord(const ColorFrameData& frame, SerializationBuffer& buffer,
                               ImageCodecSettings* settings, const ImageEncoder& encodeImage,
                               const PayloadWriter& writePayload);
// The record with the frame's image compressed as the settings say (JPEG without settings), or
// without a payload with skipImage.
uint64_t serializeColorFrame(const ColorFrameData& frame, SerializationBuffer& buffer,
                             ImageCodecSettings* settings, bool skipImage);

// Compresses the frame's image by the settings' codec mode: H.264 or HEVC through the stream's
// encoder (making the settings' context at the first frame), JPEG at quality 95 without settings.
// Throws kv::exception for another mode, and when the image cannot be encoded.
void encodeColorImage(const ColorFrameData& frame, ByteBuffer& encoded, ImageCodecSettings* settings);
void writeImagePayload(SerializationBuffer& buffer, const ByteBuffer& encoded,
                       const ImageCodecSettings* settings);

// 4:2:0 planes (the chroma interleaved; neutral when null) as a JPEG file. False when encoding fails.
bool encodeYCbCrAsJpeg(const uint8_t* y, const uint8_t* cbcr, int32_t width, int32_t height, int64_t yStride,
                       int64_t cbcrStride, ByteBuffer& output, float quality);

// Reads a record from bytes[position ...] into the frame; returns the bytes consumed. Without a
// payload range the image is not read (nor anything behind it). With one, its start and end are
// recorded, and the payload is decoded unless skipDecode: a JPEG, or one of this library's video
// access units (decoded with the range's decoder, which it keeps). A frame whose image cannot be
// decoded is left without pixels and not valid, and the range's flag is cleared. Never throws for
// bad bytes: a truncated or malformed record ends the read.
uint64_t readColorFrameRecord(ColorFrameData& frame, const uint8_t* bytes, uint64_t size, uint64_t position,
                              ColorPayloadRange* payloadRange, bool skipDecode);

}  // namespace kv
