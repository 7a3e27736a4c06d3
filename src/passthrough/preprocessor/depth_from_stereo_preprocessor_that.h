#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "QV/DepthFromStereoPreprocessor.h"
#include "render/gl_texture.h"
#include "render/render_target.h"
#include "render/undistort_rectify_pipeline.h"
#include "sensor/camera/stereo_rectification_data.h"
#include "sensor/image/rectification_mesh.h"

// The preprocessor's state. Its GL objects live on the context current at construction.
struct QV::DepthFromStereoPreprocessor::That {
    struct PipelineDeleter {
        void operator()(kv::UndistortRectifyPipeline* pipeline) const {
            kv::UndistortRectifyPipeline::destroy(pipeline);
        }
    };

    std::vector<std::shared_ptr<kv::RectificationMesh>> warpMeshes;
    std::unique_ptr<kv::UndistortRectifyPipeline, PipelineDeleter> undistortRectifyPipeline;
    kv::StereoRectificationData stereoRectification;
    std::array<std::unique_ptr<kv::GLTexture>, 2> rectifiedRgbaTextures;
    std::array<std::shared_ptr<kv::RenderTarget>, 2> downsampledTargets;
    std::unique_ptr<kv::GLTexture> rawStagingTexture;
    std::array<std::shared_ptr<kv::RenderTarget>, 2> fullResolutionTargets;
    std::shared_ptr<kv::RenderTarget> halfResolutionTarget;
    // Unset until the first enqueue.
    VL::Intrinsics downsampledIntrinsics;
    std::array<std::uint32_t, 2> readbackBuffers{};
    std::int32_t imageWidth = 0;
    std::int32_t imageHeight = 0;
    std::int32_t downsamplingLevel = 0;
    std::int32_t downsampledWidth = 0;
    std::int32_t downsampledHeight = 0;

    That() = default;
    That(const That&) = delete;
    That& operator=(const That&) = delete;
    // Members go in reverse order, the warp meshes last. Needs the preprocessor's context current
    // when GL objects are left.
    ~That();

    // Constructed with its GL objects, and destroyGL not called since.
    bool ready() const { return undistortRectifyPipeline && readbackBuffers[0] != 0; }
    void releaseTargetsAndBuffers();
};
