/*
 * Turns a colour frame's rectification mesh into an ordinary mesh: flat vertices at z = 0, all
 * red, with the source's triangles and texture coordinates. A frame without one yields an empty
 * mesh.
 */
#include "VL/ColorFrame.h"

#include <cstddef>
#include <cstdint>

#include "mesh/mesh_that.h"
#include "sensor/frames/color_frame_that.h"

// The colour frame's mesh copy lives beside the meshes, so that frames never reach up to them.
namespace VL {

void ColorFrame::copyRectificationMesh(Mesh& mesh) const {
    const kv::RectificationMesh* source = kv::rectificationMeshOf(*that_);
    if (!source) {
        mesh = Mesh();
        return;
    }
    kv::MeshData& target = kv::meshDataOf(mesh);
    target.clear(false);
    target.vertices.reserve(source->vertices.size());
    for (const auto& v : source->vertices) target.vertices.push_back({v.x, v.y, 0.f});
    target.colors.assign(source->vertices.size(), Vector3<float>{1.f, 0.f, 0.f});
    // Three indices make a triangle and an incomplete tail is ignored: 7 indices give 2 faces.
    const size_t triangles = source->triangles.size() / 3;
    target.faces.reserve(triangles);
    for (size_t i = 0; i < triangles; ++i) {
        const std::uint16_t* t = &source->triangles[3 * i];
        target.faces.push_back({t[0], t[1], t[2]});
    }
    target.uvTextureCoords = source->textureCoordinates;
}

}  // namespace VL
