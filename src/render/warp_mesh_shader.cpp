/*
 * Draws stored grids that resample a bound source texture into the current framebuffer. addMesh
 * checks a mesh and keeps it in CPU memory without a GL call; drawMesh uploads it on its first
 * draw and afterwards just rebinds its vertex array. initialise must have run and the program must
 * be current before drawMesh, which sets the sampler uniform itself.
 */
#include "render/warp_mesh_shader.h"

#include <GL/glew.h>

#include <algorithm>

namespace kv {

namespace {

constexpr const char kVertex[] = R"(
attribute vec4 position;
attribute vec2 textureCoordinate;
varying vec2 uv;
void main() {
    gl_Position = vec4(position.xy, 0.0, 1.0);
    uv = textureCoordinate;
}
)";

constexpr const char kFragment[] = R"(
uniform sampler2D warpTexture;
varying vec2 uv;
void main() {
    gl_FragColor = texture2D(warpTexture, uv);
}
)";

}  // namespace

WarpMeshShader::~WarpMeshShader() {
    for (WarpMesh& mesh : meshes) {
        if (mesh.vertexBuffer != 0) glDeleteBuffers(1, &mesh.vertexBuffer);
        if (mesh.elementBuffer != 0) glDeleteBuffers(1, &mesh.elementBuffer);
        if (mesh.vertexArray != 0) glDeleteVertexArrays(1, &mesh.vertexArray);
    }
}

void WarpMeshShader::initialise() {
    // These numbers must match the attribute indices that drawMesh enables, 0 and 3.
    const std::int32_t locations[] = {0, 3};
    const char* const names[] = {"position", "textureCoordinate"};
    program = buildShaderProgram(vertexSource(), fragmentSource(), 2, locations, names, nullptr);
    samplerLocation = uniform("warpTexture");
    ready = true;
}

const char* WarpMeshShader::vertexSource() const {
    return kVertex;
}

const char* WarpMeshShader::fragmentSource() const {
    return kFragment;
}

std::size_t WarpMeshShader::addMesh(const std::vector<VL::Vector2<float>>& positions,
                                    const std::vector<VL::Vector2<float>>& textureCoords,
                                    const std::vector<std::uint16_t>& indices) {
    WarpMesh mesh;
    const std::size_t n = positions.size();
    // GL would read past the buffers of such a mesh, so it draws nothing instead.
    const bool consistent =
        textureCoords.size() >= n && n <= 65536 &&
        std::all_of(indices.begin(), indices.end(), [n](std::uint16_t i) { return i < n; });
    // Indices are 16-bit and reach 65535, hence the limit of 65536 vertices. A rejected mesh keeps
    // its zero counts.
    if (consistent) {
        mesh.vertexCount = static_cast<std::int32_t>(n);
        mesh.vertexData.reserve(4 * n);
        for (const auto& p : positions) {
            mesh.vertexData.push_back(p.x);
            mesh.vertexData.push_back(p.y);
        }
        for (std::size_t i = 0; i < n; ++i) {
            mesh.vertexData.push_back(textureCoords[i].x);
            mesh.vertexData.push_back(textureCoords[i].y);
        }
        mesh.indices = indices;
        mesh.elementCount = static_cast<std::int32_t>(indices.size());
    }
    meshes.push_back(std::move(mesh));
    // This is the count, not the new mesh's number: the first call returns 1 for mesh 0.
    return meshes.size();
}

void WarpMeshShader::drawMesh(std::int32_t unit, std::size_t meshNumber) {
    // A program keeps its uniform values, so the sampler is set just when the unit changes.
    // lastUnit starts at 4097, so a first draw with unit 0 does set it.
    if (unit != lastUnit) {
        glUniform1i(samplerLocation, unit);
        lastUnit = unit;
    }
    WarpMesh& mesh = meshes.at(meshNumber);
    if (mesh.elementCount == 0) return;
    if (mesh.vertexArray != 0) {
        glBindVertexArray(mesh.vertexArray);
    } else {
        glGenVertexArrays(1, &mesh.vertexArray);
        glBindVertexArray(mesh.vertexArray);
        glGenBuffers(1, &mesh.vertexBuffer);
        glBindBuffer(GL_ARRAY_BUFFER, mesh.vertexBuffer);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.vertexData.size() * sizeof(float)),
                     mesh.vertexData.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(3);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        // Texture coordinates start after all positions, at 8 bytes per vertex: with 4 vertices,
        // at byte 32.
        glVertexAttribPointer(
            3, 2, GL_FLOAT, GL_FALSE, 8,
            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(mesh.vertexCount) * 8));
        glGenBuffers(1, &mesh.elementBuffer);
        // The vertex array records this binding, so it must be bound already; later draws then
        // need no element buffer call.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.elementBuffer);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                     static_cast<GLsizeiptr>(mesh.indices.size() * sizeof(std::uint16_t)),
                     mesh.indices.data(), GL_STATIC_DRAW);
    }
    glDrawElements(GL_TRIANGLES, mesh.elementCount, GL_UNSIGNED_SHORT, nullptr);
    // Keeps later buffer and attribute calls from altering this mesh's vertex array.
    glBindVertexArray(0);
}

}  // namespace kv
