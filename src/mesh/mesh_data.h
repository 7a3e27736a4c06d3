#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "VL/Vector.h"
#include "core/files/byte_buffer.h"
#include "sensor/frames/camera_image_info.h"
#include "sensor/image/image.h"
#include "sensor/image/pixel_types.h"
#include "sensor/serialization/serializable.h"

namespace kv {

struct Affine3x4;

// Per face: u of corners 0, 1, 2, then v of corners 0, 1, 2.
struct PerFaceTexCoords {
    float u[3];
    float v[3];
};

// A geometry block carried through copying, swapping and serialisation without interpretation.
struct MeshAuxiliaryBlock {
    std::vector<VL::Vector3<float>> points;
    std::vector<uint32_t> indices;
};

// An opaque 20-byte record carried with the mesh.
struct MeshAuxiliaryRecord {
    uint8_t bytes[20];
};

using MeshTexture = Image<KVVector4<uint8_t>, CameraImageInfo>;
// Per pixel of a grid: the pixel's 3-D point (z is the depth the triangulation compares).
using MeshGridPointImage = Image<KVVector3<float>, NoImageInfo>;
// Per pixel of a grid: the number of its vertex in the mesh, -1 where the pixel has none.
using MeshGridVertexImage = Image<int32_t, NoImageInfo>;

// The internal triangle mesh. A per-vertex array describes the vertices only when its length equals
// the vertex count ("parallel"); lengths are never enforced, consumers test for parallelism. Texture
// coordinates: u = column / texture width, v = row / texture height (v grows downwards).
class MeshData : public SerializableData {
  public:
    std::vector<VL::Vector3<float>> vertices;
    std::vector<VL::Vector3<float>> colors;  // 0 to 1
    std::vector<VL::Vector3<float>> floatColors;
    std::vector<VL::Vector3<float>> normals;
    std::vector<VL::Vector2<float>> uvTextureCoords;
    std::vector<std::vector<VL::Vector3<float>>> projectiveTextureCoordSets;
    std::array<std::vector<VL::Vector3<float>>, 6> extraAttributes;
    std::vector<PerFaceTexCoords> perFaceTextureCoords;
    std::vector<VL::Vector3<uint32_t>> faces;
    std::vector<uint32_t> perFaceValues;
    std::vector<VL::Vector3<float>> auxiliaryPoints;
    std::vector<VL::Vector2<uint32_t>> lines;
    std::shared_ptr<MeshTexture> texture;
    std::shared_ptr<void> reservedReference;
    std::array<MeshAuxiliaryBlock, 3> auxiliaryBlocks;
    std::vector<MeshAuxiliaryRecord> auxiliaryRecords;
    double timestamp = -1.0;
    // Faces in use, counted from the start of faces; -1 means all.
    int32_t activeFaceCount = -1;

    MeshData() = default;
    // Deep copy; the texture and the reserved reference are shared, and extra attributes 4 to 6
    // start empty.
    MeshData(const MeshData& other);
    MeshData& operator=(const MeshData&) = delete;
    ~MeshData() override = default;

    // Empties the arrays (giving their storage back only with freeStorage), the texture, the
    // auxiliary blocks and records; resets timestamp and activeFaceCount. The reserved reference
    // and extra attributes 4 to 6 stay.
    void clear(bool freeStorage);
    // Exchanges the contents without copying; extra attributes 4 to 6 stay with their mesh.
    MeshData& swap(MeshData& other);
    // Appends the source (unchanged). Per-vertex arrays follow only where this mesh's were parallel.
    void merge(const MeshData& source);
    // Moves vertices by the pose and turns normals by its orthonormalised rotation.
    void transform(const Affine3x4& pose);
    // Per-vertex normals as the mean of the unit normals of the faces around each vertex.
    void computeNormals();
    void clearAuxiliaryBlocks();

    bool hasColors() const { return colors.size() == vertices.size(); }
    bool hasFloatColors() const { return floatColors.size() == vertices.size(); }
    bool hasNormals() const { return normals.size() == vertices.size(); }
    bool hasUVTextureCoords() const { return uvTextureCoords.size() == vertices.size(); }
    // colors when parallel, else floatColors when parallel, else colors as they are.
    std::vector<VL::Vector3<float>> colorsForDisplay() const;

    // The tagged records of the mesh. Lines, float colours, projective sets, extra attributes, the
    // texture, the timestamp and the active face count are not carried.
    bool serialize(ByteBuffer& out) const override;
    // Replaces the content with what the records give. A record that runs past the end of the bytes
    // ends the reading; its partial payload is not taken.
    bool deserialize(const ByteBuffer& bytes) override;

    // Appends an axis-aligned box of eight corners and twelve outward triangles; colours follow only
    // when the mesh's colours were parallel, per-face texture coordinates when asked for or when the
    // mesh already has some.
    void addBox(const VL::Vector3<float>& centre, const VL::Vector3<float>& size,
                const VL::Vector3<float>& rgb, bool withFaceTextureCoords);
    // Three boxes along the pose's axes (red x, green y, blue z), each spanning 0 to length.
    void makeAxesGizmo(const Affine3x4& pose, double length);
    // Appends two triangles per grid cell whose edges at (x, y) do not jump in depth by more than
    // maxDepthJump (absolute below 1 m, relative from 1 m; NaN allows any jump), then recomputes the
    // normals.
    void triangulateGrid(const MeshGridPointImage& points, const MeshGridVertexImage& vertexNumbers, int step,
                         float maxDepthJump);
    // Turns per-face texture coordinates into per-vertex ones, duplicating a vertex for each further
    // distinct coordinate its corners carry.
    void splitPerFaceTexCoords(bool discardPerFaceCoords);
};

}  // namespace kv
