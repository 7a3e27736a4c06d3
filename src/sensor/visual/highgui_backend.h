#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace kv {

// The handful of HighGUI calls the visual logger makes, behind one seam so that its window
// logic can be exercised without a display. Every call must come from one thread: Qt binds
// HighGUI to the first thread that uses it.
class HighGuiBackend {
  public:
    virtual ~HighGuiBackend();
    virtual void namedWindow(const std::string& name) = 0;  // auto-sized
    virtual void imshow(const std::string& name, const cv::Mat& image) = 0;
    virtual void destroyWindow(const std::string& name) = 0;
    // False when no window of that name exists (closed by the user or never opened).
    virtual bool windowExists(const std::string& name) = 0;
    virtual void waitKey(int delayMs) = 0;
};

std::unique_ptr<HighGuiBackend> makeOpenCvHighGuiBackend();

// Without DISPLAY or WAYLAND_DISPLAY, Qt's default platform plugins abort the process on the
// first HighGUI call; choose the offscreen platform instead. Call before any HighGUI use.
void selectOffscreenPlatformWithoutDisplay();

}  // namespace kv
