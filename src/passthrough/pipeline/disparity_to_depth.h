#pragma once

#include <cstdint>

#include "sensor/image/image.h"

namespace norvik {

using DisparityImage = kv::Image<int16_t, kv::NoImageInfo>;

// depth = focal * baseline * scale / d16 for disparities d16 in 1/16 pixel (scale 16 gives
// focal * baseline / pixels). Depth outside [minDepth, maxDepth], NaN or infinite takes
// invalidValue; a pixel whose confidence is exactly 0 takes 0. The validity image, when given, is
// 0 where the depth is 0 and 1 elsewhere. depth (and validity) take the disparity's size.
void disparityToDepth(const DisparityImage& disparity, kv::Image<float, kv::NoImageInfo>& depth,
                      const kv::Image<float, kv::NoImageInfo>* confidence, float minDepth, float maxDepth,
                      float scale, float focal, float baseline, float invalidValue,
                      kv::Image<uint8_t, kv::NoImageInfo>* validity);

// Rows [firstRow, endRow) of disparityToDepth, for a caller that shares the rows out itself: depth
// (and validity) must already have the disparity's size, and confidence be of that size or null.
void disparityToDepthRows(const DisparityImage& disparity, kv::Image<float, kv::NoImageInfo>& depth,
                          const kv::Image<float, kv::NoImageInfo>* confidence, float minDepth, float maxDepth,
                          float scale, float focal, float baseline, float invalidValue,
                          kv::Image<uint8_t, kv::NoImageInfo>* validity, int32_t firstRow, int32_t endRow);

}  // namespace norvik
