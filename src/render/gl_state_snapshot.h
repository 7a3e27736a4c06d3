#pragma once

#include <cstdint>
#include <vector>

namespace kv {

// The GL state a mesh draw changes: depth test, culling and its face, blending and its factors,
// the depth function, the polygon offset and the enables of the given attribute arrays. Front face,
// depth mask and polygon-offset enables are not part of it.
class GLStateSnapshot {
  public:
    explicit GLStateSnapshot(std::vector<std::uint32_t> attributeLocations);
    void restore() const;

  private:
    bool depthTest_ = false, cull_ = false, blend_ = false;
    std::int32_t cullFaceMode_ = 0, depthFunc_ = 0;
    float polygonOffsetFactor_ = 0, polygonOffsetUnits_ = 0;
    std::int32_t blendSrcRGB_ = 0, blendDstRGB_ = 0, blendSrcAlpha_ = 0, blendDstAlpha_ = 0;
    std::vector<std::uint32_t> locations_;
    std::vector<bool> enabled_;
};

}  // namespace kv
