#pragma once

#include <cstdint>
#include <vector>

#include "VL/Intrinsics.h"
#include "VL/Vector.h"
#include "core/math/rigid_transform.h"
#include "sensor/camera/extrinsics_values.h"
#include "sensor/camera/homography.h"
#include "sensor/camera/kb_intrinsics_block.h"
#include "sensor/serialization/serializable.h"

namespace kv {

// The GPU warp of a fisheye image into a rectified pinhole view: a regular grid over clip space
// whose texture coordinates point into the fisheye image. Tagged form: vertices (tag 0), texture
// coordinates (1), triangle indices (2), fisheye intrinsics (3, 40 bytes), auxiliary and
// rectified intrinsics (4 and 5, 44 bytes each), extrinsics (6, 28 bytes).
class RectificationMesh final : public Serializable {
  public:
    // Vertex numbers are 16-bit.
    static constexpr std::int64_t kMaxVertices = 65536;

    KBIntrinsicsBlock fisheyeIntrinsics;
    VL::Intrinsics auxiliaryIntrinsics;
    VL::Intrinsics rectifiedIntrinsics;
    ExtrinsicsValues extrinsics;
    // Rectified camera frame to raw camera frame; travels with the mesh in memory only.
    RigidTransform rawFromRectified;
    // Clip space, -1 to 1.
    std::vector<VL::Vector2<float>> vertices;
    // Fractions of the fisheye image size, one per vertex.
    std::vector<VL::Vector2<float>> textureCoordinates;
    // Three per triangle.
    std::vector<std::uint16_t> triangles;

    // A grid of nx x ny cells over the view of `rectified`; each grid point's pixel is taken
    // through homography (rectified pixel to raw pinhole pixel) when one is given, then projected
    // into the fisheye image. False, leaving the mesh as it was, for fewer than one cell a side or
    // more vertices than 16-bit indices can number.
    static bool build(RectificationMesh& mesh, int nx, int ny, const KBIntrinsicsBlock& fisheye,
                      const VL::Intrinsics& rectified, const Homography* homography);

    void reset();

    std::uint64_t serialize(SerializationBuffer& buffer) const override;
    // Stops at the first field that is missing or does not fit: a fixed block shorter than its
    // size, or indices that number a vertex the mesh does not have.
    std::uint64_t deserialize(const ByteBuffer& bytes, std::uint64_t offset) override;
    std::uint64_t serializedSize() const override;
};

}  // namespace kv
