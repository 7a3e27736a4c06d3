// H.264 encoding of 640 x 480 frames through the stream registry against the same libavcodec
// encoder driven directly with the same settings (`ratio`, ours over direct: at most 1.1, i.e. the
// wrapper costs at most 10 %). Parameters: frame width and height in pixels.

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "../../support/side_by_side.h"
#include "sensor/codecs/video_encoder.h"

namespace {

std::shared_ptr<kv::YCbCrImage> frameAt(int w, int h, int t) {
    auto image = std::make_shared<kv::YCbCrImage>();
    image->resize(w, h);
    // Luma is a diagonal ramp that moves with t, wrapping at 256: x = 10, y = 20, t = 1 gives 10 +
    // 40 + 3 = 53. Successive frames therefore differ and the encoder has motion to code.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image->luma.row(y)[x] = uint8_t((x + 2 * y + 3 * t) & 0xFF);
    // 128 is the zero point of both chroma components, so the picture is grey.
    std::memset(image->chroma.pixels.data, 128, image->chroma.pixels.size);
    return image;
}

// The reference: libx264 opened with the settings the registry's encoders use.
struct DirectEncoder {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int64_t pts = 0;

    DirectEncoder(int w, int h) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        context = avcodec_alloc_context3(codec);
        context->width = w;
        context->height = h;
        // One tick is a thirtieth of a second, which is why encode() can simply count pts up by
        // one a frame.
        context->time_base = AVRational{1, 30};
        context->framerate = AVRational{30, 1};
        context->bit_rate = 4000000;
        // Without B-frames, and with the zerolatency tune below, no frame waits for a later one,
        // so encode() can expect a packet right after each frame it sends.
        context->max_b_frames = 0;
        context->thread_count = 1;
        // Parameter sets go to the context's extradata instead of into the packets, so the sizes
        // encode() returns leave them out.
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        context->pix_fmt = AV_PIX_FMT_NV12;
        // These are private options of the encoder and take effect only if set before
        // avcodec_open2.
        av_opt_set(context->priv_data, "profile", "baseline", 0);
        av_opt_set(context->priv_data, "tune", "zerolatency", 0);
        av_opt_set(context->priv_data, "x264-params", "slices=1:sliced-threads=0", 0);
        avcodec_open2(context, codec, nullptr);
        frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_NV12;
        frame->width = w;
        frame->height = h;
        av_frame_get_buffer(frame, 0);
        packet = av_packet_alloc();
    }
    ~DirectEncoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
    // Codes one image and returns the packet's size in bytes, or -1 if no packet came out.
    int encode(const kv::YCbCrImage& image) {
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame a buffer of its own before it is overwritten.
        av_frame_make_writable(frame);
        // Copied row by row because linesize may be larger than the width.
        for (int r = 0; r < context->height; ++r)
            std::memcpy(frame->data[0] + r * frame->linesize[0], image.luma.row(r), size_t(context->width));
        // NV12 chroma has half the rows, each with width / 2 interleaved pairs, so again `width`
        // bytes: 240 rows of 640 for a 640 x 480 frame.
        for (int r = 0; r < context->height / 2; ++r)
            std::memcpy(frame->data[1] + r * frame->linesize[1], image.chroma.row(r), size_t(context->width));
        frame->pts = pts++;
        avcodec_send_frame(context, frame);
        const int got = avcodec_receive_packet(context, packet);
        // Read before the unref below, which resets the packet.
        const int size = got == 0 ? packet->size : -1;
        av_packet_unref(packet);
        return size;
    }
};

void BM_EncodeH264(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    std::vector<std::shared_ptr<kv::YCbCrImage>> frames;
    for (int t = 0; t < 8; ++t) frames.push_back(frameAt(w, h, t));
    auto encoder = kv::encoderFor(1000 + w, 0, w, h);
    DirectEncoder direct(w, h);
    kv::ByteBuffer out;
    std::map<int32_t, kv::ByteBuffer> sets;
    bool key = false;
    std::string error;
    // Once outside the timed loop: both encode the first frame.
    if (!kv::encodeFrame(*encoder, frames[0], 0, out, sets, key, error) || direct.encode(*frames[0]) <= 0) {
        state.SkipWithError("an encoder failed");
        return;
    }
    // Frame 0 is already coded, so both start at 1 and run 1 to 7, 0, 1 and so on. Separate
    // counters give each encoder the same sequence however the two calls are interleaved.
    size_t next = 1, nextDirect = 1;
    kv::bench::runSideBySide(
        state, [&] { kv::encodeFrame(*encoder, frames[next++ % frames.size()], 0, out, sets, key, error); },
        [&] { benchmark::DoNotOptimize(direct.encode(*frames[nextDirect++ % frames.size()])); });
}
BENCHMARK(BM_EncodeH264)->Args({640, 480})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
