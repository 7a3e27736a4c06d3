#pragma once

#include "VL/Export.h"

namespace kv {
struct WindowsOpenGLContextWrapper;
}

namespace VL {

class Mesh;

// A mesh on the GPU: its arrays in double-buffered GL buffers and its texture as a luma and a
// half-size chroma texture. Every operation runs on the calling thread's current OpenGL context,
// whose share group holds (or is to hold) the buffers and textures, the same group every time.
class VL_EXPORT OpenGLMesh {
  public:
    struct That;

    // Makes no GL call.
    OpenGLMesh();
    // Adopts the record, which the mesh deletes when it is destroyed.
    explicit OpenGLMesh(That* that);
    OpenGLMesh(const OpenGLMesh&) = delete;
    OpenGLMesh& operator=(const OpenGLMesh&) = delete;
    // Empties the buffers and releases the textures on the current context; makes no GL call when
    // nothing was ever uploaded.
    ~OpenGLMesh();

    // Does nothing: the current context is used.
    void initialize(kv::WindowsOpenGLContextWrapper* context);
    // Copies the mesh into the back buffers and makes them the front; re-creates the textures when
    // the mesh has a texture, and leaves them as they are otherwise.
    void upload(const Mesh& mesh);

    That* that() const { return that_; }

  private:
    That* that_;
};

}  // namespace VL
