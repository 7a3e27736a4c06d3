#pragma once

#include <cstdint>

namespace norvik {

// Draws the hand controllers into depth. Only its rendering types are used so far; a pipeline
// configured to draw controllers draws none until the renderer itself exists.
class ControllersRenderer {
  public:
    enum RenderingType : int32_t {
        RenderingNone = 0,
        RenderingGpuMeshes = 1,
        RenderingKeyPoints = 2,
        RenderingPlanarPolygons = 3,
        RenderingKeyPointsBothViews = 4,
    };
};

}  // namespace norvik
