/*
 * Builds a coloured, textured mesh from a depth image and a colour image. Each depth pixel is
 * lifted to a 3D point along its precomputed ray, moved into the colour camera's frame, projected
 * and distorted to a colour pixel. Pixels that pass the tests become vertices, and a grid of
 * vertex numbers records which ones did. Triangulation runs last, on the finished grids.
 */
#include "mesh/depth_color_mesh.h"

#include <cmath>

#include "core/files/logging.h"
#include "core/math/lens_distortion.h"
#include "sensor/camera/extrinsics_pose.h"
#include "sensor/depth/unprojection_table.h"

namespace kv {

void buildMeshFromDepthAndColor(MeshData& target, const DepthImage& depth,
                                const std::shared_ptr<MeshTexture>& color, int step, float maxDepthJump) {
    target.clear(false);
    target.texture = color;
    // The target is already cleared and its old texture replaced, so a missing colour image leaves
    // an empty mesh.
    if (!color) return;
    const MeshTexture& c = *color;
    const SensorDepthFrameMetadata& metadata = depth.info.metadata;
    const VL::Intrinsics& depthCamera = metadata.depthIntrinsics;
    const int32_t width = depthCamera.width;
    const int32_t height = depthCamera.height;
    const uint8_t camera = c.info.cameraModelCode;
    // Must precede the lookup below, since the camera number indexes the extrinsics array.
    if (camera >= SensorDepthFrameMetadata::kExtrinsicsEntryCount) {
        logMessage(kLogError, "No depth extrinsics for camera number %d", int(camera));
        return;
    }
    // The loops walk the depth image and the ray table with the same width and height, so the
    // sizes have to agree.
    if (width <= 0 || height <= 0 || depth.width != width || depth.height != height) {
        logMessage(kLogError, "Depth image of %d x %d for a depth camera of %d x %d", depth.width,
                   depth.height, width, height);
        return;
    }
    const Affine3x4 pose = poseMatrixFromExtrinsics(metadata.extrinsicsEntries[camera].values());
    const float* m = pose.m;
    const VL::Intrinsics& K = c.info.intrinsics;
    // With no k3 or tangential terms, the distortion reduces to a short polynomial that is
    // computed inline below.
    const bool radialOnly = K.k3 == 0.f && K.p1 == 0.f && K.p2 == 0.f;
    const float colorWidth = static_cast<float>(c.width);
    const float colorHeight = static_cast<float>(c.height);

    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // One vertex per pixel is the upper limit, so the vectors never regrow in the loop.
    target.vertices.reserve(pixels);
    target.colors.reserve(pixels);
    target.uvTextureCoords.reserve(pixels);
    MeshGridVertexImage numbers;
    MeshGridPointImage points;
    numbers.allocate(width, height);
    points.allocate(width, height);
    const std::shared_ptr<const UnprojectionTable> table =
        UnprojectionTableCache::instance().get(depthCamera, true);

    for (int32_t y = 0; y < height; ++y) {
        const float* depthRow = depth.row(y);
        const KVVector3<float>* rays = table->rays.row(y);
        int32_t* numberRow = numbers.row(y);
        KVVector3<float>* pointRow = points.row(y);
        for (int32_t x = 0; x < width; ++x) {
            // -1 marks a pixel without a vertex and stays in place on each early continue.
            numberRow[x] = -1;
            const float d = depthRow[x] * 0.001f;
            const KVVector3<float> p{d * rays[x].x, d * rays[x].y, d * rays[x].z};
            // Stored ahead of the tests, so that the point grid has a value for skipped pixels
            // too.
            pointRow[x] = p;
            // A NaN depth makes the scaled ray NaN, so this one test catches it.
            if (std::isnan(p.x)) continue;
            // The pose is column-major: m[0], m[3], m[6] form the first row of the rotation, and
            // m[9] to m[11] are the translation.
            const float qx = m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9];
            const float qy = m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10];
            const float qz = m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11];
            // Behind or in the plane of the colour camera: a projection would come out mirrored.
            if (!(qz > 0.f)) continue;
            float u = qx * K.fx / qz + K.cx;
            float v = qy * K.fy / qz + K.cy;
            if (radialOnly) {
                // Back to normalized coordinates, where the polynomial applies. With fx = 500, cx
                // = 320, k1 = 0.1, k2 = 0 and yn = 0, u = 420 gives xn = 0.2, r2 = 0.04, f = 1.004
                // and a distorted u of 420.4.
                const float xn = (u - K.cx) / K.fx;
                const float yn = (v - K.cy) / K.fy;
                const float r2 = xn * xn + yn * yn;
                const float f = 1.f + K.k1 * r2 + K.k2 * r2 * r2;
                u = xn * f * K.fx + K.cx;
                v = yn * f * K.fy + K.cy;
            } else {
                distortPixel(u, v, K);
            }
            // Truncation toward zero: anything above -1 lands in the first column or row.
            if (!(u > -1.f && u < colorWidth && v > -1.f && v < colorHeight)) continue;
            // The range test above also rejects NaN, so both conversions are defined and index
            // inside the image.
            const int32_t col = static_cast<int32_t>(u);
            const int32_t row = static_cast<int32_t>(v);
            // Taken before the push, the size is the index of the vertex about to be added.
            // Colours and texture coordinates are pushed alongside to keep the three arrays
            // parallel.
            numberRow[x] = static_cast<int32_t>(target.vertices.size());
            target.vertices.push_back({p.x, p.y, p.z});
            const KVVector4<uint8_t>& rgb = c.row(row)[col];
            target.colors.push_back({rgb.x / 255.f, rgb.y / 255.f, rgb.z / 255.f});
            // Uses the untruncated position: u = 420.4 in a 640-pixel image gives 0.656875, not
            // the value of column 420.
            target.uvTextureCoords.push_back({u / colorWidth, v / colorHeight});
        }
    }
    target.triangulateGrid(points, numbers, step, maxDepthJump);
}

}  // namespace kv
