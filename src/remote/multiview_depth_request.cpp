// The remote multi-view depth stage's request to the multi-view-stereo server.
#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "VL/SmartPath.h"
#include "core/math/nan.h"
#include "sensor/visual/visual_logger.h"
#include "remote/remote_inference_client.h"
#include "remote/remote_multiview_depth_stage.h"

namespace kv {

namespace {

// Compression mode of the stage's requests.
constexpr std::int32_t kRequestCompression = 2;

// The reply the stage expects is one 16-bit depth tensor of the request's image size, plus a short
// document and record heads. The bound leaves room for eight times that tensor and a mebibyte.
std::int64_t maxReplyBytes(const TensorMap& tensors) {
    // Both factors are widened to 64 bits before the product, so a large image cannot overflow
    // int. Without an "image0" the pixel count is 0 and the bound is the bare mebibyte.
    const auto image = tensors.find("image0");
    const std::int64_t pixels =
        image == tensors.end() ? 0 : std::int64_t(image->second.rows) * std::int64_t(image->second.cols);
    // 16 bytes a pixel is eight times the 2 bytes of a 16-bit depth. A 640 x 480 request gives
    // 1048576 + 16 * 307200 = 5963776 bytes.
    return (std::int64_t(1) << 20) + 16 * pixels;
}

// Used twice for one request: the client applies it to decide whether a reply may be cached or
// answered from the cache, and requestDepth applies it again to what it gets back.
bool holdsMillimetreDepth(const TensorMap& reply) {
    const auto found = reply.find("depth_mm");
    return found != reply.end() && !found->second.empty() && found->second.type() == CV_16UC1;
}

// Collects the views in sending order. Call k of add yields "image<k>", "cam<k>" and poses[k], so
// the three stay in step; the first view added is the reference of the visibility filter.
struct RequestBuilder {
    const RemoteMultiviewDepthSettings& settings;
    int width;
    int height;
    TensorMap tensors;
    std::vector<Affine3x4> poses;

    void add(const RgbCameraImage& image, const Affine3x4& pose) {
        poses.push_back(pose);
        // Each call stores two tensors, so half the map's size is the next index: 0, 2, 4 entries
        // give 0, 1, 2. It has to be read before this call inserts anything.
        const int k = static_cast<int>(tensors.size() / 2);
        // Rows packed, 3 bytes a pixel, whatever the image's stride.
        const cv::Mat rgb(image.height, image.width, CV_8UC3, image.pixels.data,
                          static_cast<std::size_t>(image.stride));
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        cv::Mat resized;
        cv::resize(bgr, resized, cv::Size(width, height), 0.0, 0.0, cv::INTER_LINEAR);
        char name[32];
        std::snprintf(name, sizeof name, "image%d", k);
        tensors[name] = resized;

        const VL::Intrinsics& intrinsics = image.info.intrinsics;
        // The scale is taken from the size the intrinsics were given for. With intrinsics of width
        // 1280 and a sent width of 640, sx is 0.5 and an fx of 700 is sent as 350.
        const float sx = static_cast<float>(width) / static_cast<float>(intrinsics.width);
        const float sy = static_cast<float>(height) / static_cast<float>(intrinsics.height);
        // 2 x 4 elements of four floats are 32 floats in one continuous block: the pose as a 4 x 4
        // matrix in the first 16, the intrinsics and depth range in the last 16.
        cv::Mat camera(2, 4, CV_32FC4);
        float* c = camera.ptr<float>();
        const float* m = pose.m;  // column-major rotation, then translation
        // Reorders the column-major pose into row-major order: m[0], m[3], m[6] form the first
        // rotation row and m[9] to m[11] the last column. The row 0, 0, 0, 1 completes the 4 x 4
        // matrix.
        const float row0[16] = {m[0], m[3], m[6], m[9],  m[1], m[4], m[7], m[10],
                                m[2], m[5], m[8], m[11], 0,    0,    0,    1};
        // Row-major as well: the 3 x 3 camera matrix padded with a zero column, then a fourth row
        // of minimum depth, interval, number of depths and maximum depth.
        const float row1[16] = {intrinsics.fx * sx,
                                0,
                                intrinsics.cx * sx,
                                0,
                                0,
                                intrinsics.fy * sy,
                                intrinsics.cy * sy,
                                0,
                                0,
                                0,
                                1,
                                0,
                                settings.min_depth,
                                settings.depth_interval,
                                static_cast<float>(settings.ndepths),
                                settings.max_depth};
        std::memcpy(c, row0, sizeof row0);
        std::memcpy(c + 16, row1, sizeof row1);
        std::snprintf(name, sizeof name, "cam%d", k);
        tensors[name] = camera.clone();
    }
};

}  // namespace

// The document's text is part of the hash that names the cached reply, so changing a setting used
// here asks the server anew. minViewVisibility is not in it: that filter runs after the reply, and
// cached replies still serve when it changes.
Json multiviewRequestDocument(const RemoteMultiviewDepthSettings& settings) {
    Json::object initConfig{{"model_path", settings.modelPath}};
    // One nonzero side is enough to send the pair as it stands; only 0 x 0 is sent as null.
    if (settings.depthSize.width != 0 || settings.depthSize.height != 0) {
        initConfig["output_size"] = Json::array{settings.depthSize.width, settings.depthSize.height};
    } else {
        initConfig["output_size"] = Json();
    }
    Json::object document{
        {"image_format", "BGR"},
        {"init_config", initConfig},
        {"logits_confidence", static_cast<double>(settings.logitsConfidence)},
        {"frameSize", Json::array{settings.frameSize.width, settings.frameSize.height}},
    };
    if (settings.requestNormals) document["normals"] = true;
    return Json(document);
}

// The list must not be empty, and its first entry is the reference view. The outputs are replaced
// only at the end, so an exception on the way leaves the caller's tensors and poses as they were.
void buildMultiviewRequestTensors(const RemoteMultiviewDepthSettings& settings,
                                  const std::vector<MultiviewHistoryEntry>& history,
                                  const std::vector<std::size_t>& list, TensorMap& tensors,
                                  std::vector<Affine3x4>& poses) {
    const MultiviewHistoryEntry& reference = history[list[0]];
    RequestBuilder builder{
        settings,
        settings.frameSize.width != 0 ? settings.frameSize.width : reference.leftImage->width,
        settings.frameSize.height != 0 ? settings.frameSize.height : reference.leftImage->height,
        {},
        {}};
    for (std::size_t g = 0; g < list.size(); ++g) {
        const MultiviewHistoryEntry& view = history[list[g]];
        builder.add(*view.leftImage, view.leftPose);
        // The reference always sends its right image too, the second view only in lists shorter
        // than four. Three views give 2 + 2 + 1 = 5 images, four give 2 + 1 + 1 + 1 = 5.
        if (g == 0 || (g == 1 && list.size() < 4)) builder.add(*view.rightImage, view.rightPose);
    }
    tensors.swap(builder.tensors);
    poses.swap(builder.poses);
}

// Blocks until the server or the cache has answered. The history entry gets its depth only after
// the reply has been checked and converted, so a failure before that leaves it untouched.
void RemoteMultiviewDepthStage::requestDepth(const std::vector<std::size_t>& list) {
    MultiviewHistoryEntry& reference = history_[list[0]];
    TensorMap tensors;
    std::vector<Affine3x4> poses;
    buildMultiviewRequestTensors(settings_, history_, list, tensors, poses);

    RemoteInferenceClient client(settings_.serverAddress, kRequestCompression, maxReplyBytes(tensors));
    // Has to precede the call, which looks for a cached reply only when a folder is set. An empty
    // stage name leaves caching off.
    client.setCacheFolder("multiview", settings_.name, VL::resolveSmartPath(settings_.cacheFolderPath));
    TensorMap reply;
    client.call(multiviewRequestDocument(settings_), tensors, reply, holdsMillimetreDepth);

    // The client still returns a reply that fails the check, merely uncached, so it is refused
    // here before reply.at is used.
    if (!holdsMillimetreDepth(reply)) {
        throw std::runtime_error("the multi-view depth reply holds no single-channel 16-bit \"depth_mm\"");
    }
    cv::Mat millimetres = reply.at("depth_mm").clone();
    filterByVisibility(millimetres, poses, reference.leftImage->info);
    cv::Mat values;
    millimetres.convertTo(values, CV_32F, 1.0);
    // Zero marks a pixel without depth, whether sent that way or cleared by the filter, so the
    // filter must run first. The other values stay in millimetres.
    values.setTo(unknownFloat(), millimetres == 0);

    auto depth = std::make_shared<PlainFloatImage>();
    depth->allocate(values.cols, values.rows);
    for (int row = 0; row < values.rows; ++row) {
        // Copied row by row because the image's stride may exceed the 4 bytes a pixel that are
        // filled.
        std::memcpy(depth->pixels.data + row * depth->stride, values.ptr(row),
                    static_cast<std::size_t>(values.cols) * 4);
    }
    reference.depth = depth;
    if (VisualLogger::instance().verbosity.load() >= 2) {
        VisualLogger::instance().showDepthImage(std::make_shared<PlainFloatImage>(*depth), "Multiview Depth",
                                                0.001f);
        VisualLogger::instance().showRgbImage(std::make_shared<RgbCameraImage>(*reference.leftImage),
                                              "Frame associated to multiview Depth");
    }
}

// Clears each pixel whose 3D point falls inside too few of the other views. The test is purely
// geometric: the point must lie in front of the view and within its image bounds; no depths are
// compared.
void RemoteMultiviewDepthStage::filterByVisibility(cv::Mat& depth, const std::vector<Affine3x4>& poses,
                                                   const CameraImageInfo& referenceInfo) const {
    if (settings_.minViewVisibility < 2 || poses.empty()) return;
    std::vector<Affine3x4> toView;
    // Maps a point from the reference camera into view l, by way of the common frame of the poses.
    for (std::size_t l = 1; l < poses.size(); ++l)
        toView.push_back(composePoses3x4(poses[l].inverse(), poses[0]));
    const double fx = referenceInfo.intrinsics.fx, fy = referenceInfo.intrinsics.fy;
    const double cx = referenceInfo.intrinsics.cx, cy = referenceInfo.intrinsics.cy;
    // The reference itself counts as one view: a setting of 3 needs two others. If fewer others
    // exist than needed, every pixel is cleared.
    const int needed = settings_.minViewVisibility - 1;
    for (int i = 0; i < depth.rows; ++i) {
        std::uint16_t* row = depth.ptr<std::uint16_t>(i);
        for (int j = 0; j < depth.cols; ++j) {
            // Millimetres to metres: 1500 becomes 1.5. A pixel that is already 0 stays 0 whatever
            // the count.
            const double z = row[j] * 0.001;
            const double x = (j - cx) * z / fx, y = (i - cy) * z / fy;
            int count = 0;
            for (const Affine3x4& m : toView) {
                if (count >= needed) break;
                double p[3];
                for (int k = 0; k < 3; ++k) p[k] = m.m[k] * x + m.m[3 + k] * y + m.m[6 + k] * z + m.m[9 + k];
                // Written as a negation so that NaN is skipped too, along with points at or behind
                // the camera, before the division by p[2].
                if (!(p[2] > 0.0)) continue;
                const double u = p[0] / p[2] * fx + cx, v = p[1] / p[2] * fy + cy;
                if (u >= 0.0 && u < depth.cols && v >= 0.0 && v < depth.rows) ++count;
            }
            if (count < needed) row[j] = 0;
        }
    }
}

}  // namespace kv
