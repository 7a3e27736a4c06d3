#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VL/Intrinsics.h"
#include "core/math/rigid_transform.h"
#include "passthrough/views/controllers_info.h"
#include "sensor/image/image.h"

namespace kv {
class DepthMeshRenderer;
struct WindowsOpenGLContextWrapper;
}  // namespace kv

namespace norvik {

using ControllerDepthImage = kv::Image<float, kv::NoImageInfo>;

// Draws the two hand controllers from their poses into the depth of one view: from their meshes on
// the GPU, as a few projected points, or as their outlines filled with the outline plane's depth.
// Every drawn pixel gets the controller's depth in millimetres in depth and controllerDepth and a
// confidence of 20. setMeshPath may come from any thread; everything else runs on the thread that
// owns the renderer, which also owns its GL objects.
class ControllersRenderer {
  public:
    enum RenderingType : int32_t {
        RenderingNone = 0,
        RenderingGpuMeshes = 1,
        RenderingKeyPoints = 2,
        RenderingPlanarPolygons = 3,
        RenderingKeyPointsBothViews = 4,
    };

    struct Point {
        float x, y, z;
    };

    static constexpr float kConfidence = 20.0f;

    ControllersRenderer();
    ~ControllersRenderer();
    ControllersRenderer(const ControllersRenderer&) = delete;
    ControllersRenderer& operator=(const ControllersRenderer&) = delete;

    void setup(RenderingType type);
    // view: the pinhole model of the view's grid; viewFromLeft: left camera to view camera. Images
    // may be null; those given hold at least view.width x view.height pixels. True when a pixel
    // was written.
    bool render(const std::shared_ptr<ControllersInfo>& info, const VL::Intrinsics& view,
                ControllerDepthImage* depth, ControllerDepthImage* confidence,
                ControllerDepthImage* controllerDepth, const kv::Affine3x4& viewFromLeft);
    // side 0 left, 1 right. A mesh already on the GPU keeps drawing until the GL resources are
    // released.
    void setMeshPath(uint8_t side, const char* path);
    std::string meshPathOf(uint8_t side);
    // On the thread that made them.
    void releaseGlResources();

    RenderingType renderingType() const { return renderingType_; }

  private:
    struct Images {
        ControllerDepthImage* depth;
        ControllerDepthImage* confidence;
        ControllerDepthImage* controllerDepth;
        void write(int32_t row, int32_t col, float millimetres) const;
    };

    // Fills the sides whose path is still empty with the defaults beside the executable.
    void meshPath();
    bool loadControllerMesh(int side, int32_t width, int32_t height);
    void buildPointLists();
    bool renderMeshesGpu(const ControllersInfo& info, const VL::Intrinsics& view, const Images& images,
                         const kv::Affine3x4& viewFromLeft);
    bool renderPoseGeometry(const ControllersInfo& info, const VL::Intrinsics& view, const Images& images,
                            const kv::Affine3x4& viewFromLeft);
    bool renderOutlinesCpu(const ControllersInfo& info, const VL::Intrinsics& view, const Images& images,
                           const kv::Affine3x4& viewFromLeft);

    RenderingType renderingType_ = RenderingNone;
    kv::WindowsOpenGLContextWrapper* glContext_ = nullptr;
    bool contextFailed_ = false;
    std::vector<std::unique_ptr<kv::DepthMeshRenderer>> meshRenderers_;
    std::array<bool, 2> meshLoaded_{{false, false}};
    std::mutex pathMutex_;
    std::array<std::string, 2> meshPaths_;
    std::array<std::vector<Point>, 2> poseGeometryPoints_;
    std::array<std::vector<Point>, 2> outlinePoints_;
};

}  // namespace norvik
