/*
 * Carries each source depth pixel into a target image seen from another pose, keeping the nearest
 * point where several land on one pixel. The public functions prepare the confidence image and
 * hand over to warp, which lifts a pixel to a 3D point with the cached ray table, moves it and
 * projects it with the same camera. The target is not cleared here: the caller must fill it with
 * 0, or with depths that the new points shall compete with.
 */
#include "passthrough/views/forward_warp_depth.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sensor/depth/unprojection_table.h"

namespace norvik {
namespace {

// Clears row by row, which does not rely on rows lying directly behind each other. All-zero bytes
// are 0.0f.
void fillZero(WarpDepthImage& image) {
    for (int32_t r = 0; r < image.height; ++r) std::memset(image.row(r), 0, sizeof(float) * image.width);
}

// carried: the source's confidence, read at the source position; null writes value instead.
void warp(const WarpDepthImage& source, WarpDepthImage& target, const VL::Intrinsics& camera,
          const kv::Affine3x4& targetFromSource, WarpDepthImage* targetConfidence, float value,
          const WarpDepthImage* carried) {
    // Holding the shared pointer keeps the table alive for the whole loop, since rays is only a
    // reference into it.
    const std::shared_ptr<const kv::UnprojectionTable> table =
        kv::UnprojectionTableCache::instance().get(camera, true);
    const kv::Image<kv::KVVector3<float>, kv::NoImageInfo>& rays = table->rays;
    // A ray table or confidence of another size than the source is only read where both exist.
    int32_t w = std::min(source.width, rays.width), h = std::min(source.height, rays.height);
    if (carried) {
        w = std::min(w, carried->width);
        h = std::min(h, carried->height);
    }
    const int32_t tw = target.width, th = target.height;
    // A confidence image of another size than the target is left unwritten, as its pixels would
    // not match the target's.
    const bool withConfidence =
        targetConfidence && targetConfidence->width == tw && targetConfidence->height == th;
    const float fx = camera.fx, fy = camera.fy, cx = camera.cx, cy = camera.cy;
    const float* R = targetFromSource.rotation();
    const float* t = targetFromSource.translation();
    // A border of two pixels on each side of the source is not warped, so an image with fewer than
    // 5 rows or columns gives nothing.
    for (int32_t i = 2; i < h - 2; ++i) {
        const float* d = source.row(i);
        const kv::KVVector3<float>* ray = rays.row(i);
        for (int32_t j = 2; j < w - 2; ++j) {
            const float D = d[j];
            if (D == 0.0f || std::isnan(D)) continue;
            // Depths are in millimetres, while the translation and the points are in metres.
            const float s = D * 0.001f;
            const float px = s * ray[j].x, py = s * ray[j].y, pz = s * ray[j].z;
            const float qx = R[0] * px + R[3] * py + R[6] * pz + t[0];
            const float qy = R[1] * px + R[4] * py + R[7] * pz + t[1];
            const float qz = R[2] * px + R[5] * py + R[8] * pz + t[2];
            // Points behind the camera would land mirrored and win the nearest test.
            if (!(qz > 0.0f)) continue;
            // For D = 2000, a ray (0, 0, 1), no rotation, t = (0.1, 0, 0), fx 400 and cx 320, the
            // point lands at u = 400 * 0.1 / 2 + 320 = 340.
            const float u = fx * qx / qz + cx, v = fy * qy / qz + cy;
            // Tested in float so that nothing out of range or non-finite becomes an int.
            if (!(u > -1.0f && u < static_cast<float>(tw) && v > -1.0f && v < static_cast<float>(th)))
                continue;
            // The conversion drops the fraction towards zero, so positions between -1 and 0 land
            // in column or row 0. This is why the test above starts at -1.
            const int32_t col = static_cast<int32_t>(u), row = static_cast<int32_t>(v);
            float& cell = target.row(row)[col];
            const float z = qz * 1000.0f;
            // An empty cell takes the point, and otherwise the nearer one wins: 1200 replaces
            // 1500, and a later 1800 is dropped. At equal depth the first one stays.
            if (!(cell == 0.0f || cell > z)) continue;
            cell = z;
            // Written only when the depth was, so each confidence belongs to the point that won
            // the pixel.
            if (withConfidence) targetConfidence->row(row)[col] = carried ? carried->row(i)[j] : value;
        }
    }
}

}  // namespace

void forwardWarpDepth(const WarpDepthImage& source, WarpDepthImage& target, const VL::Intrinsics& camera,
                      const kv::Affine3x4& targetFromSource, WarpDepthImage* targetConfidence,
                      float confidenceValue) {
    // Cleared even if its size differs from the target's, so pixels that no point reaches read 0.
    if (targetConfidence) fillZero(*targetConfidence);
    warp(source, target, camera, targetFromSource, targetConfidence, confidenceValue, nullptr);
}

void forwardWarpDepth(const WarpDepthImage& source, WarpDepthImage& target, const kv::GrayCameraImage& camera,
                      const kv::Affine3x4& targetFromSource, WarpDepthImage* targetConfidence,
                      float confidenceValue) {
    forwardWarpDepth(source, target, camera.info.intrinsics, targetFromSource, targetConfidence,
                     confidenceValue);
}

void forwardWarpDepthCarryingConfidence(const WarpDepthImage& source, WarpDepthImage& target,
                                        const VL::Intrinsics& camera, const kv::Affine3x4& targetFromSource,
                                        WarpDepthImage& confidence) {
    // The confidence is both input and output. Its old values are set aside before the clearing,
    // because warp reads them at source positions while it writes new ones at target positions.
    const WarpDepthImage kept = confidence;
    fillZero(confidence);
    // The 0 is not used as a confidence, since warp takes the value from kept.
    warp(source, target, camera, targetFromSource, &confidence, 0.0f, &kept);
}

}  // namespace norvik
