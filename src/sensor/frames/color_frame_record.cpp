/*
 * Writes a colour frame as a run of tagged fields and reads it back. The writer encodes the pixels
 * first, then puts down the metadata in front of the image, the payload (a JPEG, or a video access
 * unit with its parameter sets) and the metadata behind it. The reader asks for the fields in that
 * same order and does not search for them, so both sides must change together. What video needs
 * between frames lives with the caller: the encoder's parameter sets in the settings' context, the
 * decoder session in the payload range.
 */
#include "sensor/frames/color_frame_record.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/config/exception.h"
#include "core/files/logging.h"
#include "platform/video_codec.h"
#include "sensor/camera/extrinsics_record.h"
#include "sensor/camera/kb_intrinsics_record.h"
#include "sensor/codecs/nal_units.h"
#include "sensor/codecs/video_encoder.h"
#include "sensor/image/image_files.h"
#include "sensor/image/pixel_conversion.h"
#include "sensor/image/ycbcr_image_pools.h"
#include "sensor/serialization/serialization_fields.h"

namespace kv {

namespace {

// Mode 0 is H.264 and mode 3 is HEVC; encodeColorImage writes JPEG for 1 and 2 and throws for the
// rest.
bool isVideoMode(int32_t mode) {
    return mode == 0 || mode == 3;
}

// The codec mode of a frame written without settings.
constexpr int32_t kDefaultMode = 1;

// Null settings mean JPEG, so a video mode implies non-null settings; encodeColorImage
// dereferences them on that ground.
int32_t modeOf(const ImageCodecSettings* settings) {
    return settings ? settings->mode : kDefaultMode;
}

// The record's fields read one after another. A field is taken when its header fits, carries the
// expected tag and its value fits; a field of another tag is absent. A matching field that does
// not fit fails the read, and nothing is read after a failure.
class RecordCursor {
  public:
    // Keeps pos_ at or below size_, on which the subtractions below depend. Position 50 in a
    // buffer of 40 bytes becomes 40, where no header fits and fields are absent. A null buffer
    // counts as empty.
    RecordCursor(const uint8_t* bytes, uint64_t size, uint64_t position)
        : bytes_(bytes), size_(bytes ? size : 0), pos_(position <= size_ ? position : size_) {}

    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    uint64_t position() const { return pos_; }

    // The tag of the next header, when one fits.
    bool peek(uint32_t& tag, uint64_t& length) const {
        // Does not look at failed_, so it still shows the next header after a failure; take() is
        // what refuses then.
        if (size_ - pos_ < kFieldHeaderSize) return false;
        FieldHeader h;
        // Copied out because a header may start at any byte, aligned or not.
        std::memcpy(&h, bytes_ + pos_, sizeof h);
        tag = h.tag;
        length = h.length;
        return true;
    }

    // Absent leaves the cursor where it is, so another tag can be tried at the same place. Taken
    // moves past the field, and Failed is final for the cursor.
    enum Result { Absent, Taken, Failed };

    Result take(uint32_t tag, TaggedField& field) {
        if (failed_) return Failed;
        uint32_t t;
        uint64_t length;
        if (!peek(t, length) || t != tag) return Absent;
        // The length comes from the data, so it is compared with the bytes left instead of being
        // added to the position, where a huge value could wrap. With 20 bytes behind the header, a
        // length of 24 fails.
        if (length > size_ - pos_ - kFieldHeaderSize) {
            // The header still counts as read, which shows in the size the record reader returns.
            pos_ += kFieldHeaderSize;
            failed_ = true;
            return Failed;
        }
        field.tag = t;
        // Points into the record's own bytes without a copy, so those bytes must outlive the
        // field.
        field.value = bytes_ + pos_ + kFieldHeaderSize;
        field.length = length;
        pos_ += kFieldHeaderSize + length;
        return Taken;
    }

    // An absent field leaves v as the caller set it, which is how defaults survive. A field whose
    // bytes do not read as a T fails the cursor, although it has already been stepped over.
    template <class T>
    Result value(uint32_t tag, T& v) {
        TaggedField field;
        const Result r = take(tag, field);
        if (r != Taken) return r;
        if (!field.read(v)) {
            failed_ = true;
            return Failed;
        }
        return Taken;
    }

    // Unlike value(), this treats an absent field as a failure too, and so ends the reading of the
    // record.
    void required(uint32_t tag, void* destination, uint64_t width) {
        TaggedField field;
        if (take(tag, field) != Taken || !field.copyTo(destination, width)) failed_ = true;
    }

  private:
    const uint8_t* bytes_;
    uint64_t size_;
    uint64_t pos_;
    bool failed_ = false;
};

// Runs twice in a read, after field 12 and again after field 28, so these fields are accepted in
// either place. A call that does not find them changes nothing.
void readTrailingFields(RecordCursor& cursor, CameraImageInfo& info) {
    uint32_t tag;
    uint64_t length;
    if (cursor.peek(tag, length) && tag == 29) {
        int8_t low = 0;
        // The writer stores the low byte and this extends its sign: -1 goes out as 255 and comes
        // back as -1, so values from -128 to 127 survive. The field being there but unreadable
        // gives -1 as well.
        info.tag29Integer = cursor.value(29, low) == RecordCursor::Taken ? int32_t(low) : -1;
    }
    cursor.value(30, info.tag30Integer);
    TaggedField skipped;
    // Stepped over without using its value, so that the position, and with it the returned size,
    // includes it.
    cursor.take(31, skipped);
}

// The frame keeps no pixels of an image that could not be decoded, and is not valid.
void dropUndecodedImage(ColorFrameData& frame, CameraImageInfo& info, ColorPayloadRange* range) {
    // A new empty image replaces the pointer, so others who share the old image keep its pixels.
    // The cleared flag makes readColorFrameRecord blank the intrinsics once more at its end.
    frame.image = std::make_shared<YCbCrImage>();
    info.intrinsics = VL::Intrinsics();
    if (range) range->flag = false;
}

bool decodeJpeg(ColorFrameData& frame, const TaggedField& payload, const CameraImageInfo& info) {
    if (info.cameraModelCode == 2) {
        // A grey camera: the JPEG's blue channel is its luma, the colour neutral.
        const int32_t w = info.intrinsics.width, h = info.intrinsics.height;
        if (w <= 0 || h <= 0) return false;
        ByteBuffer pixels;
        int32_t dw = 0, dh = 0;
        if (!decodeImage(payload.value, payload.length, kLayoutBlue, dw, dh, pixels, 0)) return false;
        // The rows below are copied by the record's size, so a JPEG of another size is refused.
        if (dw != w || dh != h) return false;
        std::shared_ptr<YCbCrImage> image = YCbCrImagePools::instance().acquire(w, h);
        if (!image->resize(w, h)) return false;
        // The decoded rows lie w bytes apart while the pooled image may have a wider stride, hence
        // the copy row by row.
        for (int32_t r = 0; r < h; ++r)
            std::memcpy(image->luma.row(r), pixels.data + uint64_t(r) * uint64_t(w), size_t(w));
        setNeutralChroma(*image);
        // Installed when complete, so the failures above leave the frame's image alone. This goes
        // around the setters, so the derived images are dropped here, and the image gets its info
        // from the last setCameraImageInfo of the read.
        frame.image = image;
        frame.dropDerivedImages();
        return true;
    }
    ByteBuffer rgb;
    int32_t w = 0, h = 0;
    if (!decodeImage(payload.value, payload.length, kLayoutRgb, w, h, rgb, 0)) return false;
    std::shared_ptr<YCbCrImage> image = YCbCrImagePools::instance().acquire(w, h);
    if (!image->resize(w, h)) return false;
    RgbToYCbCr420Params p;
    p.width = w;
    p.height = h;
    p.packed = rgb.data;
    // Three bytes per pixel with no padding between rows.
    p.packedStride = 3 * int64_t(w);
    p.y = image->luma.pixels.data;
    p.yStride = image->luma.stride;
    p.cbcr = image->chroma.pixels.data;
    p.cbcrStride = image->chroma.stride;
    p.variant = kPackedRgb;
    convertRgbToYCbCr420(p);
    frame.image = image;
    frame.dropDerivedImages();
    return true;
}

// A camera's video decoder, kept by its payload range from one record to the next so that frames
// that refer to earlier ones decode.
struct VideoDecoderState {
    // Compared with the codec of each further record; a change opens a new session, which again
    // waits for a key frame.
    platform::VideoCodec codec;
    std::unique_ptr<platform::VideoDecoderSession> session;
    // Frames before the stream's first key frame refer to pictures this decoder never saw.
    bool keyFrameSeen = false;
};

// The codec of this library's records is told by their parameter sets: H.264 SPS/PPS, or HEVC
// VPS/SPS/PPS.
bool codecOf(const std::vector<TaggedField>& sets, platform::VideoCodec& codec) {
    if (sets.empty()) return false;
    // Both flags start true and a set can only clear them. A first byte of 0x67 is type 7 in H.264
    // but 51 in HEVC, so it speaks for H.264; 0x40 is type 0 in H.264 and 32 in HEVC.
    bool h264 = true, hevc = true;
    for (const TaggedField& s : sets) {
        // The type is in the first byte, so an empty set cannot be classified.
        if (!s.length) return false;
        const int32_t a = nalUnitType(s.value[0], false), b = nalUnitType(s.value[0], true);
        h264 = h264 && (a == 7 || a == 8);
        hevc = hevc && b >= 32 && b <= 34;
    }
    // A mixture of both codecs' sets, or sets of neither, clears both flags, and no codec is
    // chosen.
    if (h264 == hevc) return false;
    codec = h264 ? platform::VideoCodec::H264 : platform::VideoCodec::Hevc;
    return true;
}

bool decodeVideo(ColorFrameData& frame, const std::vector<TaggedField>& sets, const TaggedField& accessUnit,
                 bool keyFrame, ColorPayloadRange* range) {
    platform::VideoCodec codec;
    if (!codecOf(sets, codec)) return false;
    std::vector<uint8_t> stream;
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    for (const TaggedField& s : sets) {
        // The decoder gets one stream in start code form: the parameter sets first, then the
        // access unit, whose length prefixes are turned into start codes below.
        stream.insert(stream.end(), kStartCode, kStartCode + 4);
        stream.insert(stream.end(), s.value, s.value + s.length);
    }
    if (!appendLengthPrefixedAsStartCodes(accessUnit.value, accessUnit.length, stream)) return false;

    std::shared_ptr<VideoDecoderState> state;
    // The cast is unchecked, so range->shared must be null or hold a VideoDecoderState.
    if (range) state = std::static_pointer_cast<VideoDecoderState>(range->shared);
    std::string error;
    if (!state || state->codec != codec || !state->session) {
        state = std::make_shared<VideoDecoderState>();
        state->codec = codec;
        state->session = platform::VideoDecoderSession::open(codec, error);
        if (!state->session) return false;
        // Stored before decoding, so the session serves the next record even when this one fails.
        if (range) range->shared = state;
    }
    // Turned away before the decoder sees it. A frame that is not a key frame needs a key frame
    // decoded by this same state.
    if (!keyFrame && !state->keyFrameSeen) return false;
    int32_t w = 0, h = 0;
    std::vector<uint8_t> y, cbcr;
    if (!state->session->decode(stream, w, h, y, cbcr, error)) return false;
    // Set after a successful decode, so a broken key frame does not open the way for the frames
    // that refer to it.
    if (keyFrame) state->keyFrameSeen = true;
    std::shared_ptr<YCbCrImage> image = YCbCrImagePools::instance().acquire(w, h);
    if (!image->resize(w, h)) return false;
    for (int32_t r = 0; r < h; ++r) std::memcpy(image->luma.row(r), &y[size_t(r) * size_t(w)], size_t(w));
    // A chroma row is one CbCr pair for every two pixels, rounded down: width 641 gives 320 pairs,
    // or 640 bytes.
    const size_t pairRow = size_t(2 * (w / 2));
    for (int32_t r = 0; r < h / 2; ++r)
        std::memcpy(image->chroma.pixels.data + r * image->chroma.stride, &cbcr[size_t(r) * pairRow],
                    pairRow);
    frame.image = image;
    frame.dropDerivedImages();
    return true;
}

// Reads the image payload at the cursor (a JPEG, or a video access unit with what precedes it),
// decoding it unless skipDecode. False when the image was to be decoded and could not be.
bool readPayload(RecordCursor& cursor, ColorFrameData& frame, const CameraImageInfo& info,
                 ColorPayloadRange* range, bool skipDecode) {
    uint32_t tag = 0;
    uint64_t length = 0;
    if (!cursor.peek(tag, length) || (tag != kJpegPayloadTag && tag != kStreamNumberTag)) {
        KV_LOG_ERROR(
            "only JPEG is supported when deserialzing in Windows, you are trying to use another mode ! "
            "Throwing an exception");
        // With no payload where one is expected, the cursor is failed, so the metadata behind it
        // is not read either.
        cursor.fail();
        return false;
    }
    if (tag == kJpegPayloadTag) {
        TaggedField jpeg;
        if (cursor.take(kJpegPayloadTag, jpeg) != RecordCursor::Taken) return false;
        // The cursor is already past the field, so with skipDecode, or after a failed decode, the
        // fields behind the image can still be read.
        return skipDecode || decodeJpeg(frame, jpeg, info);
    }
    int32_t stream = 0;
    if (cursor.value(kStreamNumberTag, stream) != RecordCursor::Taken) return false;
    std::vector<TaggedField> sets;
    // Parameter sets repeat under one tag, and the first field with another tag ends the run.
    TaggedField set;
    while (cursor.take(kParameterSetTag, set) == RecordCursor::Taken) sets.push_back(set);
    uint8_t key = 0;
    // An absent flag leaves key at 0, and the frame then counts as one that needs an earlier key
    // frame.
    cursor.value(kKeyFrameTag, key);
    TaggedField accessUnit;
    if (cursor.take(kAccessUnitTag, accessUnit) != RecordCursor::Taken) {
        // take() does not fail the cursor for an absent field, but a stream number without an
        // access unit is a broken payload, so it is failed here.
        cursor.fail();
        return false;
    }
    return skipDecode || decodeVideo(frame, sets, accessUnit, key != 0, range);
}

std::vector<uint8_t> rgbRows(const uint8_t* y, const uint8_t* cbcr, int32_t width, int32_t height,
                             int64_t yStride, int64_t cbcrStride) {
    std::vector<uint8_t> rgb(size_t(3) * size_t(width) * size_t(height));
    std::vector<uint8_t> neutral;
    // Without chroma the picture becomes grey. The buffer is declared outside this block because
    // the conversion below reads it, and the minimum of one byte keeps its pointer non-null for
    // frames one pixel wide or high.
    if (!cbcr) {
        cbcrStride = 2 * (width / 2);
        neutral.assign(std::max<size_t>(1, size_t(cbcrStride) * size_t(height / 2)), 128);
        cbcr = neutral.data();
    }
    YCbCr420ToRgbParams p;
    p.width = width;
    p.height = height;
    p.packed = rgb.data();
    p.packedStride = 3 * int64_t(width);
    p.y = y;
    p.yStride = yStride;
    p.cbcr = cbcr;
    p.cbcrStride = cbcrStride;
    p.variant = kPackedRgb;
    convertYCbCr420ToRgb(p);
    return rgb;
}

// Checks a plane's claimed size against its buffer before encoding. The last row needs its pixels
// but not its padding: 3 rows of 10 bytes at stride 16 need 2 * 16 + 10 = 42 bytes. An empty area
// needs no buffer.
template <class T, class I>
bool planeHolds(const Image<T, I>& plane, int32_t columns, int32_t rows) {
    if (columns <= 0 || rows <= 0) return true;
    const uint64_t row = uint64_t(columns) * sizeof(T);
    if (!plane.pixels.data || plane.stride < int64_t(row) || plane.width < columns || plane.height < rows)
        return false;
    return plane.pixels.size >= uint64_t(rows - 1) * uint64_t(plane.stride) + row;
}

}  // namespace

// Goes through packed RGB, with a null cbcr giving grey. Buffer lengths are not known here, so the
// caller must check that the planes hold the size, as encodeColorImage does.
bool encodeYCbCrAsJpeg(const uint8_t* y, const uint8_t* cbcr, int32_t width, int32_t height, int64_t yStride,
                       int64_t cbcrStride, ByteBuffer& output, float quality) {
    if (!y || width <= 0 || height <= 0) return false;
    const std::vector<uint8_t> rgb = rgbRows(y, cbcr, width, height, yStride, cbcrStride);
    return encodeImageToBuffer(kImageFormatJpeg, rgb.data(), rgb.size(), kLayoutRgb, width,
                               3 * int64_t(width), height, output, quality);
}

void encodeColorImage(const ColorFrameData& frame, ByteBuffer& encoded, ImageCodecSettings* settings) {
    const int32_t mode = modeOf(settings);
    if (isVideoMode(mode)) {
        // Made with the first video frame and kept in the settings. It carries the parameter sets
        // and the key flag from here to writeImagePayload, so both calls need the same settings.
        if (!settings->context) {
            settings->context = std::make_shared<H26XContext>(frame.info.intrinsics.width,
                                                              frame.info.intrinsics.height, settings->stream);
        }
        // A shared copy keeps the pixels alive during the encoding even if the frame's pointer is
        // replaced.
        const std::shared_ptr<YCbCrImage> image = frame.image;
        const int32_t w = image ? image->luma.width : 0, h = image ? image->luma.height : 0;
        std::shared_ptr<MFVideoEncoder> encoder = encoderFor(settings->stream, mode, w, h);
        std::string error;
        bool key = false;
        // Threads that get the same encoder take turns; the lock is held until the key flag is
        // stored.
        std::lock_guard<std::mutex> lock(encoder->encoding);
        if (!encodeFrame(*encoder, image, mode, encoded, settings->context->parameterSets, key, error)) {
            throw exception((mode == 0 ? "H.264 encoding failed: " : "HEVC encoding failed: ") + error);
        }
        settings->context->keyFrame = key;
        return;
    }
    if (mode != 1 && mode != 2) throw exception("Exception");
    const YCbCrImage* image = frame.image.get();
    const int32_t w = image ? image->luma.width : 0, h = image ? image->luma.height : 0;
    // Emptied before the early return, so a frame without pixels does not leave an earlier image
    // in the caller's buffer.
    encoded.resize(0);
    // A frame without pixels has no image to compress.
    if (w <= 0 || h <= 0) return;
    if (!planeHolds(image->luma, w, h)) throw exception("JPEG encoding failed: the luma plane is short");
    // Short chroma is passed on as null and gives a grey JPEG, whereas a short luma plane above is
    // an error.
    const uint8_t* cbcr = planeHolds(image->chroma, w / 2, h / 2) && image->chroma.width >= w / 2
                              ? image->chroma.pixels.data
                              : nullptr;
    if (!encodeYCbCrAsJpeg(image->luma.pixels.data, cbcr, w, h, image->luma.stride, image->chroma.stride,
                           encoded, 0.95f)) {
        throw exception("JPEG encoding failed");
    }
}

void writeImagePayload(SerializationBuffer& buffer, const ByteBuffer& encoded,
                       const ImageCodecSettings* settings) {
    RecordWriter writer(buffer, 0);
    // The same test as in encodeColorImage, so the fields written match the kind of bytes that
    // were encoded.
    if (settings && isVideoMode(settings->mode)) {
        // readPayload expects this order: stream number, parameter sets, key flag, access unit.
        writer.value(kStreamNumberTag, settings->stream);
        if (settings->context) {
            for (const auto& set : settings->context->parameterSets)
                writer.field(kParameterSetTag, set.second.data, set.second.size);
        }
        const uint8_t key = settings->context && settings->context->keyFrame ? 1 : 0;
        writer.value(kKeyFrameTag, key);
        writer.field(kAccessUnitTag, encoded.data, encoded.size);
        return;
    }
    writer.field(kJpegPayloadTag, encoded.data, encoded.size);
}

uint64_t writeColorFrameRecord(const ColorFrameData& frame, SerializationBuffer& buffer,
                               ImageCodecSettings* settings, const ImageEncoder& encodeImage,
                               const PayloadWriter& writePayload) {
    ByteBuffer encoded;
    // Done before anything is written, so an encoder that throws leaves the buffer unchanged, and
    // the encoded size is known for the reservation.
    if (encodeImage) encodeImage(frame, encoded, settings);
    const uint64_t before = buffer.size();
    buffer.reserve(before + encoded.size + 632);
    const CameraImageInfo& info = frame.info;
    RecordWriter writer(buffer, 0);
    // The payload and the nested records go between runs of fields whose sizes are known.
    writer.fields([&info](auto& out) {
        // The tags are deliberately not in numeric order here: the reader asks for 19, 20, 22, 21
        // and so on in this sequence, and would treat a field out of its place as absent.
        out.value(19, info.sensorWidth);
        out.value(20, info.sensorHeight);
        out.value(22, info.tag22Float);
        out.value(21, info.croppedReadout);
        out.value(18, info.sensorModeCode);
        out.value(17, info.cameraModelCode);
        out.value(1, info.intrinsics);
        out.value(2, info.tag2Float);
        out.value(3, info.presentationTimestamp);
        out.value(4, info.exposureDuration);
        out.value(6, info.tag6Integer);
        out.value(7, info.tag7Integer);
    });
    // Without a payload writer, field 8 follows directly on field 7.
    if (writePayload) writePayload(buffer, encoded, settings);
    writer.fields([&info](auto& out) {
        out.value(8, info.whiteBalanceGains[0]);
        out.value(9, info.whiteBalanceGains[1]);
        out.value(10, info.whiteBalanceGains[2]);
        out.value(11, info.tag11Float);
        out.value(12, info.arrivalTimestamp);
    });
    writer.nested(23, ExtrinsicsRecord(info.extrinsics));
    writer.nested(24, KBIntrinsicsRecord(info.kbIntrinsics));
    writer.fields([&info](auto& out) {
        // Tag 26 carries the fourth intrinsics and tag 27 the third; the reader pairs them the
        // same way.
        out.value(25, info.secondIntrinsics);
        out.value(26, info.fourthIntrinsics);
        out.value(27, info.thirdIntrinsics);
        out.value(28, info.zeroExposure);
        // Just the low byte is kept; readTrailingFields restores the sign.
        out.value(29, static_cast<uint8_t>(info.tag29Integer & 0xFF));
        out.value(30, info.tag30Integer);
    });
    return buffer.size() - before;
}

uint64_t serializeColorFrame(const ColorFrameData& frame, SerializationBuffer& buffer,
                             ImageCodecSettings* settings, bool skipImage) {
    // Leaves out the encoding as well as the payload. Such a record is read with a null payload
    // range, since a reader given a range fails when it finds no payload.
    if (skipImage) return writeColorFrameRecord(frame, buffer, settings, nullptr, nullptr);
    return writeColorFrameRecord(frame, buffer, settings, encodeColorImage, writeImagePayload);
}

uint64_t readColorFrameRecord(ColorFrameData& frame, const uint8_t* bytes, uint64_t size, uint64_t position,
                              ColorPayloadRange* payloadRange, bool skipDecode) {
    RecordCursor cursor(bytes, size, position);
    const uint64_t start = cursor.position();
    // Starts from defaults and not from the frame's present info, so an absent field does not keep
    // a value from an earlier record.
    CameraImageInfo info;
    cursor.value(19, info.sensorWidth);
    cursor.value(20, info.sensorHeight);
    cursor.value(22, info.tag22Float);
    // Read as a byte and compared with zero, so any other value counts as true.
    uint8_t cropped = 0;
    if (cursor.value(21, cropped) == RecordCursor::Taken) info.croppedReadout = cropped != 0;
    cursor.value(18, info.sensorModeCode);
    cursor.value(17, info.cameraModelCode);
    // A failure here does not return: the later reads refuse, the code runs to its end, and the
    // frame is left with mostly default info.
    cursor.required(1, &info.intrinsics, sizeof info.intrinsics);
    cursor.value(2, info.tag2Float);
    cursor.required(3, &info.presentationTimestamp, sizeof info.presentationTimestamp);
    cursor.value(4, info.exposureDuration);
    cursor.value(6, info.tag6Integer);
    cursor.value(7, info.tag7Integer);
    frame.setCameraImageInfo(info);

    if (payloadRange) {
        // Both ends are positions in bytes, not distances from the record's start, and they
        // include the payload's field headers.
        payloadRange->payloadStart = static_cast<int64_t>(cursor.position());
        payloadRange->flag = true;
        // With skipDecode a false result is ignored and the frame keeps the image it had.
        if (!readPayload(cursor, frame, info, payloadRange, skipDecode) && !skipDecode)
            dropUndecodedImage(frame, info, payloadRange);
        payloadRange->payloadEnd = static_cast<int64_t>(cursor.position());
    }
    // A failed decode does not fail the cursor, so the metadata behind an undecodable image is
    // still read; a broken payload field does, and skips it.
    if (!cursor.failed()) {
        cursor.value(8, info.whiteBalanceGains[0]);
        cursor.value(9, info.whiteBalanceGains[1]);
        cursor.value(10, info.whiteBalanceGains[2]);
        cursor.value(11, info.tag11Float);
        cursor.value(12, info.arrivalTimestamp);
    }
    readTrailingFields(cursor, info);
    bool zeroExposureRead = false;
    if (!cursor.failed()) {
        TaggedField nested;
        if (cursor.take(23, nested) == RecordCursor::Taken) {
            ExtrinsicsRecord record;
            deserializeNested(nested, record);
            info.extrinsics = record.values();
        }
        if (cursor.take(24, nested) == RecordCursor::Taken) {
            KBIntrinsicsRecord record;
            deserializeNested(nested, record);
            info.kbIntrinsics = record.values();
        }
        cursor.value(25, info.secondIntrinsics);
        cursor.value(26, info.fourthIntrinsics);
        cursor.value(27, info.thirdIntrinsics);
        zeroExposureRead = cursor.value(28, info.zeroExposure) == RecordCursor::Taken;
    }
    // Anything but a field that was read gives 0, whatever the default or a failed read left
    // there.
    if (!zeroExposureRead) info.zeroExposure = 0;
    readTrailingFields(cursor, info);
    // An image that could not be decoded leaves the frame without a camera.
    if (payloadRange && !payloadRange->flag) info.intrinsics = VL::Intrinsics();
    frame.setCameraImageInfo(info);
    // The bytes passed from the clamped start to where reading stopped, which after a failure is
    // less than the whole record.
    return cursor.position() - start;
}

uint64_t ColorFrameData::serialize(SerializationBuffer& buffer) const {
    // Null settings select JPEG, and the image is included.
    return serializeColorFrame(*this, buffer, nullptr, false);
}

uint64_t ColorFrameData::deserialize(const ByteBuffer& bytes, uint64_t offset) {
    // With no payload range the image is not stepped over. In a record that has one, the fields
    // behind it are then not reached and keep their defaults, while a record without an image is
    // read to its end.
    return readColorFrameRecord(*this, bytes.data, bytes.size, offset, nullptr, false);
}

}  // namespace kv
