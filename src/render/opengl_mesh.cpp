/*
 * Copies a mesh and its optional texture to the GPU. An upload takes the back buffer set under its
 * write lock, fills it and then swaps it, so drawing can go on from the other set meanwhile. The
 * texture is split into a luma and a chroma plane, each in a GL texture of its own.
 */
#include "VL/OpenGLMesh.h"

#include <GL/glew.h>

#include <memory>

#include "VL/Mesh.h"
#include "mesh/mesh_that.h"
#include "render/opengl_mesh_that.h"
#include "sensor/image/pixel_conversion.h"
#include "sensor/image/ycbcr_image.h"

namespace VL {

namespace {

void uploadTexture(OpenGLMesh::That& that, const kv::MeshTexture& texture) {
    that.lumaTexture.release();
    that.chromaTexture.release();
    kv::YCbCrImage planes;
    // Both textures were released above, so a failed conversion leaves the mesh without a texture
    // rather than with the previous one.
    if (!kv::toYCbCrImage(texture, planes)) return;
    that.lumaTexture.createR8(static_cast<std::uint64_t>(planes.luma.width),
                              static_cast<std::uint64_t>(planes.luma.height), GL_LINEAR);
    that.lumaTexture.upload(planes.luma.pixels.data);
    that.chromaTexture.createRG8(static_cast<std::uint64_t>(planes.chroma.width),
                                 static_cast<std::uint64_t>(planes.chroma.height), GL_LINEAR);
    that.chromaTexture.upload(planes.chroma.pixels.data);
}

}  // namespace

OpenGLMesh::OpenGLMesh() : that_(new That) {}

// Takes ownership of the pointer, since the destructor deletes it; null gets a fresh state, so
// that_ is not null in the other methods.
OpenGLMesh::OpenGLMesh(That* that) : that_(that != nullptr ? that : new That) {}

OpenGLMesh::~OpenGLMesh() {
    that_->meshBuffers->reset();
    that_->lumaTexture.release();
    that_->chromaTexture.release();
    delete that_;
}

void OpenGLMesh::initialize(kv::WindowsOpenGLContextWrapper*) {}

void OpenGLMesh::upload(const Mesh& mesh) {
    const auto copy = std::make_shared<Mesh>(mesh);
    const bool hasColors = copy->hasPerVertexColors();
    const bool hasNormals = copy->hasPerVertexNormals();
    const bool hasUVs = copy->hasPerVertexUVTextureCoords();
    const kv::MeshData& data = kv::meshDataOf(*copy);
    const bool hasTexture = static_cast<bool>(data.texture);
    kv::DoubleBufferedGpuMesh& buffers = *that_->meshBuffers;
    if (!buffers.initialised()) buffers.init();
    kv::GpuMeshBuffers* set = buffers.lockBackForWrite();
    // Positions, faces and lines are requested for any mesh, while colours, normals and texture
    // coordinates are added only when the mesh has them.
    std::uint32_t flags = kv::kGpuMeshVertices | kv::kGpuMeshFaces | kv::kGpuMeshLines;
    if (hasColors) flags |= kv::kGpuMeshColors;
    if (hasNormals) flags |= kv::kGpuMeshNormals;
    if (hasUVs) flags |= kv::kGpuMeshUVs;
    buffers.upload(set, data, flags, 0);
    buffers.swap(set);
    if (hasTexture) uploadTexture(*that_, *data.texture);
}

}  // namespace VL
