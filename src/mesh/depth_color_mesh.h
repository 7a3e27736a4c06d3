#pragma once

#include <memory>

#include "mesh/mesh_data.h"
#include "sensor/frames/depth_image_info.h"
#include "sensor/image/image.h"

namespace kv {

using DepthImage = Image<float, DepthImageInfo>;

// Rebuilds target from a depth image (millimetres, NaN where there is none) and a colour image: one
// vertex per depth pixel that lies in front of the colour camera and projects into its image, in
// metres in the depth camera's frame, coloured from the image, with texture coordinates into it (the
// colour image becomes the texture), triangulated over the pixel grid (step, maxDepthJump as for
// MeshData::triangulateGrid). The depth metadata's extrinsics entry of the colour image's camera
// number places the colour camera. A camera number without an entry, or a depth image of another
// size than its metadata's intrinsics, leaves target empty.
void buildMeshFromDepthAndColor(MeshData& target, const DepthImage& depth,
                                const std::shared_ptr<MeshTexture>& color, int step, float maxDepthJump);

}  // namespace kv
