/*
 * Encodes NV12 frames to H.264 or HEVC and decodes such streams back to packed luma and
 * interleaved chroma, through libavcodec. The static open() functions build a session and run its
 * start(); a caller gets the session only when start() succeeded, so encode() and decode() can
 * rely on the context, frame and packet being there. Each call sends one input and at once asks
 * for one output, which is why the settings rule out delay. A session reuses its frame and packet
 * between calls, and the codec context carries the reference pictures, so inputs must arrive in
 * stream order.
 */
#include "platform/video_codec.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kv::platform {

namespace {

// Looked up once while the library loads; a missing encoder stays null and is never called.
struct ResolvedEncoders {
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    const AVCodec* hevc = avcodec_find_encoder_by_name("libx265");
};
const ResolvedEncoders kEncoders;

// Any value other than H264 selects the HEVC encoder; the result is null when libavcodec was built
// without it.
const AVCodec* encoderOf(VideoCodec codec) {
    return codec == VideoCodec::H264 ? kEncoders.h264 : kEncoders.hevc;
}

// The buffer starts zeroed, so the text is terminated whatever av_strerror writes.
std::string describe(const char* call, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return std::string(call) + ": " + text;
}

// The libav free functions take the address of a pointer and null it; here that is the deleter's
// own copy, which is enough because unique_ptr is letting go of it anyway.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Scaler = std::unique_ptr<SwsContext, ScalerDeleter>;

// start() must succeed before encode() is called, since encode() uses the context and frame
// without checking them.
class LibavEncoderSession final : public VideoEncoderSession {
  public:
    bool start(const VideoStreamSettings& settings, std::string& error) {
        const AVCodec* codec = encoderOf(settings.codec);
        if (!codec) {
            error = settings.codec == VideoCodec::H264 ? "no H.264 encoder" : "no HEVC encoder";
            return false;
        }
        // 4:2:0 stores one chroma sample for each 2 x 2 block of luma, so both sides must divide
        // by two: 640 x 480 passes, 641 x 480 is refused.
        if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2) {
            error = "the frame size is not a positive even size";
            return false;
        }
        hevc_ = settings.codec == VideoCodec::Hevc;
        context_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!context_ || !frame_ || !packet_) {
            error = "out of memory";
            return false;
        }
        AVCodecContext* c = context_.get();
        c->width = settings.width;
        c->height = settings.height;
        // One tick is one frame, so encode() can count pts by one: frame 30 has pts 30, which is
        // one second into the stream.
        c->time_base = AVRational{1, 30};
        c->framerate = AVRational{30, 1};
        c->bit_rate = 4000000;
        // B-frames refer to later frames, so the encoder would have to hold pictures back and
        // encode() would find no packet after its send.
        c->max_b_frames = 0;
        c->thread_count = 1;
        // The parameter sets travel beside the access units, so they come once, as extradata.
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // libx264 reads NV12 as it is; libx265 only takes planar 4:2:0.
        c->pix_fmt = hevc_ ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
        // These private options are read when the encoder opens, so they have to be set before
        // avcodec_open2. Zero latency makes a packet available right after its frame is sent, and
        // one slice keeps each picture in a single piece.
        if (hevc_) {
            av_opt_set(c->priv_data, "profile", "main", 0);
            av_opt_set(c->priv_data, "tune", "zerolatency", 0);
            av_opt_set(c->priv_data, "x265-params",
                       "log-level=error:info=0:slices=1:frame-threads=1:pools=none", 0);
        } else {
            av_opt_set(c->priv_data, "profile", "baseline", 0);
            av_opt_set(c->priv_data, "tune", "zerolatency", 0);
            av_opt_set(c->priv_data, "x264-params", "slices=1:sliced-threads=0", 0);
        }
        int code = avcodec_open2(c, codec, nullptr);
        if (code < 0) {
            error = describe("avcodec_open2", code);
            return false;
        }
        // With the global header flag the extradata exists once the encoder is open. It is copied
        // so that parameterSets() can return a reference owned by the session; it stays empty if
        // the encoder supplies none.
        if (c->extradata && c->extradata_size > 0)
            parameterSets_.assign(c->extradata, c->extradata + c->extradata_size);
        frame_->format = c->pix_fmt;
        frame_->width = c->width;
        frame_->height = c->height;
        // Format and size must be set before this call, which derives the planes from them.
        // Alignment 0 lets the library choose, so a row in the frame can be longer than the width.
        code = av_frame_get_buffer(frame_.get(), 0);
        if (code < 0) {
            error = describe("av_frame_get_buffer", code);
            return false;
        }
        // Source and target have the same size, so the scaler resamples nothing; it only splits
        // the interleaved chroma into separate Cb and Cr planes.
        if (hevc_) {
            scaler_.reset(sws_getContext(c->width, c->height, AV_PIX_FMT_NV12, c->width, c->height,
                                         AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
            if (!scaler_) {
                error = "sws_getContext: NV12 to planar 4:2:0 refused";
                return false;
            }
        }
        return true;
    }

    // The planes are only read during the call and need at least the session's width and height.
    // accessUnit and keyFrame are written on success alone, so after a failure they still hold the
    // caller's earlier values.
    bool encode(const Nv12Planes& planes, std::vector<std::uint8_t>& accessUnit, bool& keyFrame,
                std::string& error) override {
        AVCodecContext* c = context_.get();
        // The encoder may still hold a reference to the buffer of the previous frame; this gives
        // the frame a fresh buffer in that case, so that the new pixels do not overwrite a picture
        // still in use.
        int code = av_frame_make_writable(frame_.get());
        if (code < 0) {
            error = describe("av_frame_make_writable", code);
            return false;
        }
        if (hevc_) {
            const uint8_t* source[4] = {planes.y, planes.cbcr, nullptr, nullptr};
            const int sourceStride[4] = {int(planes.yStride), int(planes.cbcrStride), 0, 0};
            sws_scale(scaler_.get(), source, sourceStride, 0, c->height, frame_->data, frame_->linesize);
        } else {
            // Rows are copied one at a time because the source stride and the frame's linesize may
            // both differ from the width.
            for (int r = 0; r < c->height; ++r)
                std::memcpy(frame_->data[0] + r * frame_->linesize[0], planes.y + r * planes.yStride,
                            size_t(c->width));
            // Half as many rows, but still width bytes each, since Cb and Cr alternate: a 640 x
            // 480 frame has 240 chroma rows of 320 pairs, 640 bytes.
            for (int r = 0; r < c->height / 2; ++r)
                std::memcpy(frame_->data[1] + r * frame_->linesize[1], planes.cbcr + r * planes.cbcrStride,
                            size_t(c->width));
        }
        // The counter moves on before the send, so a frame the encoder refuses still uses up its
        // number and pts never repeats.
        frame_->pts = nextPts_++;
        code = avcodec_send_frame(c, frame_.get());
        if (code < 0) {
            error = describe("avcodec_send_frame", code);
            return false;
        }
        code = avcodec_receive_packet(c, packet_.get());
        if (code == AVERROR(EAGAIN)) {
            // A frame held back would leave this record without its image.
            error = "the encoder gave no access unit for the frame";
            return false;
        }
        if (code < 0) {
            error = describe("avcodec_receive_packet", code);
            return false;
        }
        // The bytes are copied out before the unref below, which gives up the packet's buffer and
        // leaves the packet ready for the next call.
        accessUnit.assign(packet_->data, packet_->data + packet_->size);
        keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_.get());
        return true;
    }

    const std::vector<std::uint8_t>& parameterSets() const override { return parameterSets_; }

  private:
    CodecContext context_;
    Frame frame_;
    Packet packet_;
    Scaler scaler_;
    std::vector<std::uint8_t> parameterSets_;
    int64_t nextPts_ = 0;
    bool hevc_ = false;
};

// Follows the same send-then-receive pattern as the encoder session, but takes the picture size
// from the stream instead of from settings.
class LibavDecoderSession final : public VideoDecoderSession {
  public:
    bool start(VideoCodec codec, std::string& error) {
        const AVCodec* decoder =
            avcodec_find_decoder(codec == VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        if (!decoder) {
            error = "no decoder for the codec";
            return false;
        }
        context_.reset(avcodec_alloc_context3(decoder));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!context_ || !frame_ || !packet_) {
            error = "out of memory";
            return false;
        }
        // Frame threading would delay output by some pictures, and decode() expects the picture
        // straight after its packet.
        context_->thread_count = 1;
        // A picture made without its reference pictures is no picture of the stream.
        context_->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
        const int code = avcodec_open2(context_.get(), decoder, nullptr);
        if (code < 0) {
            error = describe("avcodec_open2", code);
            return false;
        }
        return true;
    }

    // The size and both planes are written only after every check has passed, so a failure leaves
    // the caller's outputs as they were.
    bool decode(const std::vector<std::uint8_t>& accessUnit, std::int32_t& width, std::int32_t& height,
                std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& cbcr, std::string& error) override {
        // packet_->size is an int, so a longer buffer could not be described; an empty packet
        // would tell the decoder that the stream has ended, and it would then refuse further data.
        if (accessUnit.empty() || accessUnit.size() > size_t(INT32_MAX)) {
            error = "no access unit";
            return false;
        }
        // The packet only borrows the caller's bytes. The cast is needed because the field is not
        // const, and the pointer is cleared right after the send so that the packet never keeps an
        // address beyond the call.
        packet_->data = const_cast<uint8_t*>(accessUnit.data());
        packet_->size = int(accessUnit.size());
        int code = avcodec_send_packet(context_.get(), packet_.get());
        packet_->data = nullptr;
        packet_->size = 0;
        if (code < 0) {
            error = describe("avcodec_send_packet", code);
            return false;
        }
        code = avcodec_receive_frame(context_.get(), frame_.get());
        // Needing more input counts as a failure too, because each access unit is expected to
        // yield its own picture.
        if (code < 0) {
            error = describe("avcodec_receive_frame", code);
            return false;
        }
        const AVFrame* f = frame_.get();
        // A second guard behind the cleared output flag: a picture that is delivered but marked as
        // damaged is dropped here.
        if ((f->flags & AV_FRAME_FLAG_CORRUPT) || f->decode_error_flags) {
            av_frame_unref(frame_.get());
            error = "the picture is corrupt or misses its reference pictures";
            return false;
        }
        // YUVJ420P has the same plane layout as YUV420P and differs in its sample range, so both
        // fit the copy below; the samples are passed on without range conversion.
        const bool planar = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
        if (!planar || f->width <= 0 || f->height <= 0) {
            av_frame_unref(frame_.get());
            error = "the decoder gave a picture that is not 8-bit 4:2:0";
            return false;
        }
        width = f->width;
        height = f->height;
        const int cw = width / 2, ch = height / 2;
        // Packed sizes without row padding: 640 x 480 gives 307200 luma bytes and 2 * 320 * 240 =
        // 153600 chroma bytes.
        y.resize(size_t(width) * size_t(height));
        cbcr.resize(size_t(2 * cw) * size_t(ch));
        for (int r = 0; r < height; ++r)
            std::memcpy(&y[size_t(r) * size_t(width)], f->data[0] + r * f->linesize[0], size_t(width));
        // Interleaves the two planes into NV12 order: column c of a row goes to bytes 2c (Cb) and
        // 2c + 1 (Cr), so column 3 fills bytes 6 and 7.
        for (int r = 0; r < ch; ++r) {
            const uint8_t* u = f->data[1] + r * f->linesize[1];
            const uint8_t* v = f->data[2] + r * f->linesize[2];
            uint8_t* out = &cbcr[size_t(r) * size_t(2 * cw)];
            for (int c = 0; c < cw; ++c) {
                out[2 * c] = u[c];
                out[2 * c + 1] = v[c];
            }
        }
        av_frame_unref(frame_.get());
        return true;
    }

  private:
    CodecContext context_;
    Frame frame_;
    Packet packet_;
};

}  // namespace

bool videoEncoderAvailable(VideoCodec codec) {
    return encoderOf(codec) != nullptr;
}

// When start() fails, the session is destroyed on return and its deleters release whatever had
// been allocated; the reason stays in error.
std::unique_ptr<VideoEncoderSession> VideoEncoderSession::open(const VideoStreamSettings& settings,
                                                               std::string& error) {
    auto session = std::make_unique<LibavEncoderSession>();
    if (!session->start(settings, error)) return nullptr;
    return session;
}

std::unique_ptr<VideoDecoderSession> VideoDecoderSession::open(VideoCodec codec, std::string& error) {
    auto session = std::make_unique<LibavDecoderSession>();
    if (!session->start(codec, error)) return nullptr;
    return session;
}

}  // namespace kv::platform
