#pragma once

#include <cstdint>
#include <vector>

#include "VL/Vector.h"
#include "render/shader_program.h"

namespace kv {

// A grid in clip space whose texture coordinates point into a source image: drawn with the source
// bound, it writes the warped image over the whole viewport.
struct WarpMesh {
    std::int32_t elementCount = 0;
    std::vector<std::uint16_t> indices;
    std::int32_t vertexCount = 0;
    // All positions (x, y) first, then all texture coordinates (u, v).
    std::vector<float> vertexData;
    // Made on the mesh's first draw, on the context current then: vertex arrays are not shared.
    std::uint32_t vertexBuffer = 0, elementBuffer = 0, vertexArray = 0;
};

class WarpMeshShader : public Shader {
  public:
    // Deletes every mesh's buffers and vertex array: runs on the context that drew them.
    ~WarpMeshShader() override;
    void initialise() override;
    virtual const char* vertexSource() const;
    virtual const char* fragmentSource() const;

    // The number of meshes afterwards. A mesh with fewer texture coordinates than positions, or an
    // index not below its vertex count, is added empty: it keeps its number and draws nothing.
    std::size_t addMesh(const std::vector<VL::Vector2<float>>& positions,
                        const std::vector<VL::Vector2<float>>& textureCoords,
                        const std::vector<std::uint16_t>& indices);
    // Draws mesh meshNumber sampling texture unit `unit` (an index, 0 for GL_TEXTURE0). Throws
    // std::out_of_range for a number that names no mesh.
    void drawMesh(std::int32_t unit, std::size_t meshNumber);

    std::int32_t samplerLocation = -1;
    std::int32_t lastUnit = 4097;
    std::vector<WarpMesh> meshes;
};

}  // namespace kv
