/*
 * Reads a set of GL state on construction and writes it back in restore, so that a draw can change
 * it in between. GpuMeshBuffers::draw builds one before its first state change and restores it
 * after its last. Both steps act on whatever is current, so the same context and vertex array
 * object must be bound for both.
 */
#include "render/gl_state_snapshot.h"

#include <GL/glew.h>

namespace kv {

namespace {

void setEnabled(GLenum capability, bool on) {
    if (on)
        glEnable(capability);
    else
        glDisable(capability);
}

}  // namespace

GLStateSnapshot::GLStateSnapshot(std::vector<std::uint32_t> attributeLocations)
    : locations_(std::move(attributeLocations)) {
    depthTest_ = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    cull_ = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    blend_ = glIsEnabled(GL_BLEND) == GL_TRUE;
    glGetIntegerv(GL_CULL_FACE_MODE, &cullFaceMode_);
    glGetIntegerv(GL_DEPTH_FUNC, &depthFunc_);
    glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &polygonOffsetFactor_);
    glGetFloatv(GL_POLYGON_OFFSET_UNITS, &polygonOffsetUnits_);
    enabled_.reserve(locations_.size());
    // enabled_ runs parallel to locations_. A location may be listed twice: draw can pass {0, 3,
    // 3}, and as both queries run before any change, both entries hold the same value and
    // restoring it twice does no harm.
    for (std::uint32_t location : locations_) {
        GLint on = 0;
        glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &on);
        enabled_.push_back(on != 0);
    }
    glGetIntegerv(GL_BLEND_SRC_RGB, &blendSrcRGB_);
    glGetIntegerv(GL_BLEND_DST_RGB, &blendDstRGB_);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &blendSrcAlpha_);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &blendDstAlpha_);
}

void GLStateSnapshot::restore() const {
    setEnabled(GL_BLEND, blend_);
    setEnabled(GL_DEPTH_TEST, depthTest_);
    if (cull_) {
        glEnable(GL_CULL_FACE);
        glCullFace(static_cast<GLenum>(cullFaceMode_));
    } else {
        glDisable(GL_CULL_FACE);
    }
    for (std::size_t i = 0; i < locations_.size(); ++i) {
        if (enabled_[i])
            glEnableVertexAttribArray(locations_[i]);
        else
            glDisableVertexAttribArray(locations_[i]);
    }
    glBlendFuncSeparate(static_cast<GLenum>(blendSrcRGB_), static_cast<GLenum>(blendDstRGB_),
                        static_cast<GLenum>(blendSrcAlpha_), static_cast<GLenum>(blendDstAlpha_));
    glDepthFunc(static_cast<GLenum>(depthFunc_));
    glPolygonOffset(polygonOffsetFactor_, polygonOffsetUnits_);
}

}  // namespace kv
