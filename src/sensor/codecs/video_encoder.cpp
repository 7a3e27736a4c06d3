/*
 * Keeps one video encoder per stream number for the whole process and encodes images with it. A
 * caller gets the encoder from encoderFor and passes it to encodeFrame, which opens the session on
 * the first frame. encodeFrame takes no lock, so calls on one encoder must be serialised through
 * its encoding mutex; encoderFor locks that mutex itself and must not be called while holding it.
 */
#include "sensor/codecs/video_encoder.h"

#include <vector>

#include "sensor/codecs/nal_units.h"

namespace kv {

namespace {

// The mutex guards the map alone; each encoder's state has its own mutex. Shared ownership keeps a
// replaced encoder alive for a thread still using it.
struct EncoderRegistry {
    std::mutex mutex;
    std::map<int32_t, std::shared_ptr<MFVideoEncoder>> encoders;
};

EncoderRegistry& registry() {
    static EncoderRegistry instance;
    return instance;
}

bool coversPlanes(const YCbCrImage& image) {
    const int32_t w = image.luma.width, h = image.luma.height;
    if (w <= 0 || h <= 0 || !image.luma.pixels.data || !image.chroma.pixels.data) return false;
    if (image.luma.stride < w || image.chroma.width < w / 2 || image.chroma.height < h / 2) return false;
    if (image.chroma.stride < 2 * (w / 2)) return false;
    // The last row needs only its pixels, not a full stride: 640 x 480 with a stride of 704 needs
    // 479 * 704 + 640 = 337856 luma bytes.
    return image.luma.pixels.size >= uint64_t(h - 1) * uint64_t(image.luma.stride) + uint64_t(w) &&
           image.chroma.pixels.size >=
               uint64_t(h / 2 - 1) * uint64_t(image.chroma.stride) + uint64_t(2 * (w / 2));
}

}  // namespace

std::shared_ptr<MFVideoEncoder> encoderFor(int32_t stream, int32_t mode, int32_t width, int32_t height) {
    EncoderRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<MFVideoEncoder>& slot = r.encoders[stream];
    if (slot) {
        // Another thread may be setting this encoder up with its first frame right now.
        std::lock_guard<std::mutex> busy(slot->encoding);
        // An encoder without a first frame matches every size and codec. The inner block ends
        // before the slot is replaced, so the mutex is released before its encoder can be
        // destroyed.
        if (slot->matches(mode, width, height)) return slot;
    }
    slot = std::make_shared<MFVideoEncoder>();
    return slot;
}

bool encodeFrame(MFVideoEncoder& encoder, const std::shared_ptr<YCbCrImage>& image, int32_t mode,
                 ByteBuffer& output, std::map<int32_t, ByteBuffer>& parameterSets, bool& keyFrame,
                 std::string& error) {
    output.resize(0);
    if (mode != 0 && mode != 3) {
        error = "not a video codec mode";
        return false;
    }
    if (!image || !coversPlanes(*image)) {
        error = "the image has no pixels to encode";
        return false;
    }
    const int32_t w = image->luma.width, h = image->luma.height;
    if (!encoder.initialised) {
        platform::VideoStreamSettings settings;
        settings.codec = mode == 3 ? platform::VideoCodec::Hevc : platform::VideoCodec::H264;
        settings.width = w;
        settings.height = h;
        encoder.session = platform::VideoEncoderSession::open(settings, error);
        if (!encoder.session) return false;
        encoder.hevc = mode == 3;
        encoder.width = w;
        encoder.height = h;
        // Set only once the session is open, so after a failed open the next frame tries again.
        encoder.initialised = true;
    }
    if (!encoder.session || encoder.width != w || encoder.height != h || encoder.hevc != (mode == 3)) {
        error = "the stream's encoder was set up for another frame size or codec";
        return false;
    }
    platform::Nv12Planes planes;
    planes.y = image->luma.pixels.data;
    planes.yStride = image->luma.stride;
    planes.cbcr = image->chroma.pixels.data;
    planes.cbcrStride = image->chroma.stride;
    std::vector<uint8_t> accessUnit;
    bool key = false;
    if (!encoder.session->encode(planes, accessUnit, key, error)) return false;
    const std::vector<uint8_t>& sets = encoder.session->parameterSets();
    storeParameterSets(sets.data(), sets.size(), encoder.hevc, parameterSets);
    convertToLengthPrefixed(accessUnit.data(), accessUnit.size(), encoder.hevc, output);
    // By now the parameter sets have been replaced even though the call fails, while keyFrame
    // keeps its old value.
    if (output.size == 0) {
        error = "the encoder's access unit holds no slice";
        return false;
    }
    keyFrame = key;
    return true;
}

}  // namespace kv
