/*
 * Gives every visual-log operation an empty body, so a sink overrides just the ones it displays
 * and a plain base object discards all posts. Arguments arrive by value, so a discarded post holds
 * on to no image or text after the call.
 */
#include "sensor/visual/visual_log_sink.h"

namespace kv {

// Being defined out of line, this destructor also ties the class's virtual table to this source
// under the common Itanium C++ ABI.
VisualLogSink::~VisualLogSink() = default;
void VisualLogSink::showRgbImage(std::shared_ptr<RgbCameraImage>, std::string) {}
void VisualLogSink::showRgbaImage(std::shared_ptr<RgbaCameraImage>, std::string) {}
void VisualLogSink::showGrayImage(std::shared_ptr<GrayCameraImage>, std::string) {}
void VisualLogSink::showDepthImage(std::shared_ptr<PlainFloatImage>, std::string, float) {}
void VisualLogSink::setTextLine(std::string, std::string, std::string) {}
void VisualLogSink::reservedImageOperation1(std::shared_ptr<GrayCameraImage>, float, std::string) {}
void VisualLogSink::reservedImageOperation2(std::shared_ptr<GrayCameraImage>, float, std::string) {}
void VisualLogSink::hideWindow(int32_t) {}
void VisualLogSink::showWindow(int32_t) {}
void VisualLogSink::hideAllWindows() {}
void VisualLogSink::showAllWindows() {}

}  // namespace kv
