#pragma once

#include "VL/Intrinsics.h"
#include "core/math/rigid_transform.h"
#include "sensor/image/image.h"

namespace norvik {

using ReprojectionImage = kv::Image<float, kv::NoImageInfo>;

// Holes (pixels not above 0) take the mean of the valid pixels in a window around them, sweep by
// sweep, until every pixel is filled or 20 sweeps have run; output receives the result. Sweeps 0
// to 10 use 3 x 3 windows (11 x 11 within 40 pixels of the border), later ones a row of 81.
void fillHolesIterative(const ReprojectionImage& source, ReprojectionImage& output);
// One sweep: each hole with valid pixels in its 7 x 7 window takes their mean.
void fillHoles7x7(ReprojectionImage& image);
// Each line carries its last non-zero value over the zeros that follow, forwards when direction is
// above 0, else backwards; pixels before a line's first value become NaN.
void propagateAlongRows(const ReprojectionImage& source, ReprojectionImage& output, float direction);
void propagateAlongColumns(const ReprojectionImage& source, ReprojectionImage& output, float direction);

// The source depth (millimetres) seen from another pose of camera K, relative taking the source
// camera to the target one, with its holes filled: iteratively, or by one 7 x 7 sweep followed by
// propagation along the axis the image content moves along.
void reprojectDepth(const VL::Intrinsics& K, ReprojectionImage& output, const ReprojectionImage& source,
                    const kv::Affine3x4& relative, bool iterativeHoleFilling);

}  // namespace norvik
