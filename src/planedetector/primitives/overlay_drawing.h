#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "planedetector/primitives/camera_geometry.h"
#include "sensor/frames/color_frame_data.h"

// Debug overlays drawn in place into an RGBA image. Colours are three bytes in the image's channel
// order, drawn with the fourth byte 255. A shape whose coordinates are not finite numbers within
// the int range is skipped: it has no pixel to round to.
namespace kv {

using Colour3 = std::array<std::uint8_t, 3>;

// Centre rounded to the nearest pixel; thickness -1 fills.
void drawCircle(RgbaCameraImage& image, const Pixel2f& centre, int radius, const Colour3& colour,
                int thickness);
// Nothing when both ends lie beyond the same image edge; with endDot a filled dot of radius 3 at p1.
void drawLine(RgbaCameraImage& image, const Pixel2f& p1, const Pixel2f& p2, const Colour3& colour,
              int thickness, bool endDot);
// Corners truncated to whole pixels.
void drawRectangle(RgbaCameraImage& image, const Pixel2f& p1, const Pixel2f& p2, const Colour3& colour,
                   int thickness);
// Origin (rounded) at the text's bottom left.
void drawText(RgbaCameraImage& image, const std::string& text, const Pixel2f& origin, const Colour3& colour,
              double scale, int thickness);

}  // namespace kv
