#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sensor/frames/camera_image_info.h"
#include "sensor/image/image.h"
#include "sensor/image/pixel_types.h"

namespace kv {

using GrayCameraImage = Image<uint8_t, CameraImageInfo>;
using RgbCameraImage = Image<KVVector3<uint8_t>, CameraImageInfo>;
using RgbaCameraImage = Image<KVVector4<uint8_t>, CameraImageInfo>;
using PlainFloatImage = Image<float, NoImageInfo>;

// Receiver of visual-log posts; every operation does nothing unless a sink overrides it.
class VisualLogSink {
  public:
    virtual ~VisualLogSink();
    virtual void showRgbImage(std::shared_ptr<RgbCameraImage> image, std::string window);
    virtual void showRgbaImage(std::shared_ptr<RgbaCameraImage> image, std::string window);
    virtual void showGrayImage(std::shared_ptr<GrayCameraImage> image, std::string window);
    virtual void showDepthImage(std::shared_ptr<PlainFloatImage> image, std::string window, float scale);
    virtual void setTextLine(std::string value, std::string key, std::string window);
    // Two further image operations exist in the interface for later displays; nothing calls them.
    virtual void reservedImageOperation1(std::shared_ptr<GrayCameraImage> image, float value,
                                         std::string window);
    virtual void reservedImageOperation2(std::shared_ptr<GrayCameraImage> image, float value,
                                         std::string window);
    // Window numbers: 0 is "Depth", 1 the status window with every status panel.
    virtual void hideWindow(int32_t window);
    virtual void showWindow(int32_t window);
    virtual void hideAllWindows();
    virtual void showAllWindows();
};

}  // namespace kv
