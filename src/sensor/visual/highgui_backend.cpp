/*
 * Forwards window calls to OpenCV's HighGUI and, separately, picks a Qt platform for a process
 * that has no display. The adapter keeps no state of its own; the platform choice travels through
 * an environment variable that Qt reads when it starts.
 */
#include "sensor/visual/highgui_backend.h"

#include <cstdlib>
#include <cstring>

#include <opencv2/highgui.hpp>

namespace kv {

HighGuiBackend::~HighGuiBackend() = default;

namespace {

// A variable set to the empty string counts as unset.
bool hasValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Only platforms that need a display server are replaced; an explicit choice such as
// "offscreen", "minimal" or "vnc" is the user's to keep.
bool needsDisplayServer(const char* platform) {
    if (platform == nullptr || platform[0] == '\0') return true;
    // Prefix comparison also catches longer forms such as "wayland-egl".
    return std::strncmp(platform, "xcb", 3) == 0 || std::strncmp(platform, "wayland", 7) == 0 ||
           std::strncmp(platform, "eglfs", 5) == 0;
}

class OpenCvHighGuiBackend final : public HighGuiBackend {
  public:
    void namedWindow(const std::string& name) override { cv::namedWindow(name, cv::WINDOW_AUTOSIZE); }
    void imshow(const std::string& name, const cv::Mat& image) override { cv::imshow(name, image); }
    void destroyWindow(const std::string& name) override { cv::destroyWindow(name); }
    bool windowExists(const std::string& name) override {
        // The property's value does not matter here; a negative result is taken to mean there is
        // no such window.
        return cv::getWindowProperty(name, cv::WND_PROP_OPENGL) >= 0;
    }
    void waitKey(int delayMs) override { cv::waitKey(delayMs); }
};

}  // namespace

std::unique_ptr<HighGuiBackend> makeOpenCvHighGuiBackend() {
    return std::make_unique<OpenCvHighGuiBackend>();
}

void selectOffscreenPlatformWithoutDisplay() {
    if (hasValue("DISPLAY") || hasValue("WAYLAND_DISPLAY")) return;
    // The final 1 lets setenv replace an existing value, needed when the variable already names a
    // display-server platform.
    if (needsDisplayServer(std::getenv("QT_QPA_PLATFORM"))) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace kv
