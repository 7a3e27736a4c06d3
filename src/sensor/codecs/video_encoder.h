#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/files/byte_buffer.h"
#include "platform/video_codec.h"
#include "sensor/image/ycbcr_image.h"

namespace kv {

// The encoder of one stream number: set up by its first frame, whose size and codec it keeps.
class MFVideoEncoder {
  public:
    bool hevc = false;
    bool initialised = false;
    int32_t width = 0;
    int32_t height = 0;
    std::unique_ptr<platform::VideoEncoderSession> session;
    // One frame at a time: the cameras of a frame may be encoded on several threads.
    std::mutex encoding;

    bool matches(int32_t mode, int32_t w, int32_t h) const {
        return !initialised || (hevc == (mode == 3) && width == w && height == h);
    }
};

// The process-wide encoder of a stream number for frames of this codec mode (0 H.264, 3 HEVC) and
// size: created when missing, and replaced when the stream's frames change size or codec.
std::shared_ptr<MFVideoEncoder> encoderFor(int32_t stream, int32_t mode, int32_t width, int32_t height);

// Encodes the image's planes (sets the encoder up with the first frame) into output as one access
// unit of four-byte big-endian length-prefixed units, refreshes the parameter sets from the
// encoder's and gives the key-frame flag. False, with the reason in error and output empty, when
// the codec is missing, refuses the frame or yields no access unit for it.
bool encodeFrame(MFVideoEncoder& encoder, const std::shared_ptr<YCbCrImage>& image, int32_t mode,
                 ByteBuffer& output, std::map<int32_t, ByteBuffer>& parameterSets, bool& keyFrame,
                 std::string& error);

}  // namespace kv
