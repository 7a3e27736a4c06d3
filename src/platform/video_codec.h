#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::platform {

enum class VideoCodec { H264, Hevc };

// The stream every encoder makes: constant frame size, 30 frames a second at 4,000,000 bit/s,
// no frames held back (zero latency, no B-frames), one slice per frame; H.264 in the baseline
// profile, HEVC in the main profile.
struct VideoStreamSettings {
    VideoCodec codec = VideoCodec::H264;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A frame of 4:2:0 pixels: the luma plane and the interleaved Cb, Cr plane (half width and height).
struct Nv12Planes {
    const std::uint8_t* y = nullptr;
    std::int64_t yStride = 0;
    const std::uint8_t* cbcr = nullptr;
    std::int64_t cbcrStride = 0;
};

// Whether the encoder of the codec was found when the library loaded.
bool videoEncoderAvailable(VideoCodec codec);

// One open encoder; frames go in one at a time and each comes back encoded at once.
class VideoEncoderSession {
  public:
    virtual ~VideoEncoderSession() = default;
    // Null, with the reason in error, when the encoder is missing or refuses the settings.
    static std::unique_ptr<VideoEncoderSession> open(const VideoStreamSettings& settings, std::string& error);

    // Encodes the next frame (pts counted per frame) into accessUnit, in start-code form. False,
    // with the reason in error, when the encoder fails or gives no access unit for the frame.
    virtual bool encode(const Nv12Planes& frame, std::vector<std::uint8_t>& accessUnit, bool& keyFrame,
                        std::string& error) = 0;
    // The stream's parameter sets in start-code form, as the encoder announced them when it opened.
    virtual const std::vector<std::uint8_t>& parameterSets() const = 0;
};

// One open decoder of a stream in start-code form; decodes an access unit at a time, keeping the
// reference pictures of earlier ones.
class VideoDecoderSession {
  public:
    virtual ~VideoDecoderSession() = default;
    static std::unique_ptr<VideoDecoderSession> open(VideoCodec codec, std::string& error);

    // Decodes one access unit into width x height luma and interleaved chroma rows (packed). False
    // when the decoder refuses the bytes or gives no picture for them.
    virtual bool decode(const std::vector<std::uint8_t>& accessUnit, std::int32_t& width,
                        std::int32_t& height, std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& cbcr,
                        std::string& error) = 0;
};

}  // namespace kv::platform
