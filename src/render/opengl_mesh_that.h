/*
 * Holds the GPU state behind an OpenGLMesh: shared double-buffered geometry and two textures for
 * luma and chroma.
 */
#pragma once

#include <memory>

#include "VL/OpenGLMesh.h"
#include "render/double_buffered_gpu_mesh.h"
#include "render/gl_texture.h"

struct VL::OpenGLMesh::That {
    std::shared_ptr<kv::DoubleBufferedGpuMesh> meshBuffers = std::make_shared<kv::DoubleBufferedGpuMesh>();
    kv::GLTexture lumaTexture;
    kv::GLTexture chromaTexture;
};
