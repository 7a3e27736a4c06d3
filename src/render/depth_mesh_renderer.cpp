/*
 * Draws a mesh's front buffer set through a depth-encoding shader and reads the result back as
 * float depth. setup supplies the context and mesh; renderDepth then opens the target, holds the
 * front set for reading, and lets depthPass draw it and report the metres per encoded level that
 * the readback needs.
 */
#include "render/depth_mesh_renderer.h"

#include <GL/glew.h>

#include "core/math/nan.h"
#include "render/gl_context_registry.h"

namespace kv {

DepthMeshRenderer::DepthMeshRenderer() : shaders_(std::make_unique<ShaderLibrary>()) {}

DepthMeshRenderer::~DepthMeshRenderer() {
    if (!ready_) return;
    WindowsOpenGLContextWrapper* previous = WindowsOpenGLContextWrapper::current();
    // GL objects have to be deleted with their own context current, hence the switch before the
    // resets and the switch back after them. A shared mesh only loses this renderer's reference.
    WindowsOpenGLContextWrapper::makeCurrent(context_);
    mesh_.reset();
    shaders_.reset();
    defaultTarget.releaseGL();
    WindowsOpenGLContextWrapper::makeCurrent(previous);
}

void DepthMeshRenderer::setup(WindowsOpenGLContextWrapper* context,
                              std::shared_ptr<DoubleBufferedGpuMesh> mesh) {
    context_ = context;
    if (mesh) {
        mesh_ = std::move(mesh);
    } else {
        mesh_ = std::make_shared<DoubleBufferedGpuMesh>();
        mesh_->init();
    }
    ready_ = true;
}

RenderTarget* DepthMeshRenderer::renderDepth(const VL::Matrix4& projection, const VL::Matrix4& modelView,
                                             float scale, bool millimetres, float range,
                                             RenderTarget* target) {
    // Before setup there is no mesh to draw.
    if (!mesh_) return nullptr;
    RenderTarget* t = target != nullptr ? target : &defaultTarget;
    t->beginDrawing(true);
    // The read and the pass end even when something throws in between.
    struct PassEnd {
        RenderTarget* target;
        ~PassEnd() { target->endDrawing(); }
    } passEnd{t};
    float metresPerLevel = unknownFloat();
    bool drawn;
    {
        // The inner scope ends the read before the slower readback, so the mesh is held only for
        // the draw. passEnd sits in the outer scope, so the target's pass stays open until
        // readDepth has finished.
        GpuMeshBuffers* set = mesh_->beginReadFront();
        struct ReadEnd {
            DoubleBufferedGpuMesh* mesh;
            GpuMeshBuffers* set;
            ~ReadEnd() { mesh->endRead(set); }
        } readEnd{mesh_.get(), set};
        drawn = depthPass(*shaders_, set, projection, modelView, millimetres, range, metresPerLevel,
                          depthTest_, cull_);
    }
    if (drawn) t->readDepth(metresPerLevel, scale);
    return drawn ? t : nullptr;
}

bool DepthMeshRenderer::depthPass(ShaderLibrary& shaders, GpuMeshBuffers* set, const VL::Matrix4& projection,
                                  const VL::Matrix4& modelView, bool millimetres, float range,
                                  float& metresPerLevel, bool depthTest, bool cull) {
    glPolygonOffset(0, 0);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_LESS);
    Shader* shader;
    if (millimetres) {
        MillimeterDepthNormalEncodeShader& s = shaders.millimeterDepthNormalEncode;
        // Encoders are initialised on first use, when a context is current; the constructor could
        // not do it.
        if (!s.ready) s.initialise();
        glUseProgram(s.program);
        s.bind(projection, modelView);
        shader = &s;
    } else {
        DepthNormalEncodeShader& s = shaders.depthNormalEncode;
        if (!s.ready) s.initialise();
        glUseProgram(s.program);
        s.bind(projection, modelView, range);
        shader = &s;
    }
    // The colours carry packed depth, and blending them with the target's contents would corrupt
    // the value. The caller's blend state is put back after the draw.
    const bool blending = glIsEnabled(GL_BLEND) == GL_TRUE;
    if (blending) glDisable(GL_BLEND);
    // Without a program the target would be handed back as drawn while it holds nothing.
    const bool drawn = shader->program != 0 && set->draw(false, depthTest, cull, GL_BACK);
    if (blending) glEnable(GL_BLEND);
    // Taken from the encoder that drew, after its bind, so the level size matches the pixels just
    // written.
    metresPerLevel = millimetres ? shaders.millimeterDepthNormalEncode.metresPerLevel
                                 : shaders.depthNormalEncode.metresPerLevel;
    glUseProgram(0);
    return drawn;
}

}  // namespace kv
