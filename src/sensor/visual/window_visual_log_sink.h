#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <opencv2/core.hpp>

#include "sensor/visual/highgui_backend.h"
#include "sensor/visual/status_panels.h"
#include "sensor/visual/visual_log_sink.h"

namespace kv {

// Pixels of a posted image, kept alive by the poster's shared ownership until the worker has
// copied them.
struct PixelView {
    std::shared_ptr<const void> owner;
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int64_t stride = 0;  // bytes from one row to the next
    uint64_t size = 0;   // bytes available from data
};

// Inverse-depth colour ramp of one depth image into 4-byte pixels (red, green, blue, alpha);
// output rows are 4 x width bytes apart.
void colourCodeDepth(const float* depth, int width, int height, int64_t strideBytes, float scale,
                     uint8_t* out);

// Turns posts into HighGUI windows on a thread of its own, which makes every HighGUI call.
class WindowVisualLogSink final : public VisualLogSink {
  public:
    struct Settings {
        std::shared_ptr<HighGuiBackend> gui;
        std::function<double()> clock;
        // Image posts waiting beyond this count lose the oldest one, so a stalled display
        // cannot hold an unbounded number of frames.
        std::size_t maxQueuedImages = 16;
    };

    // State that only the worker thread touches.
    struct WorkerState {
        std::unordered_set<std::string> hiddenWindows;
        std::unordered_map<std::string, cv::Mat> lastImages;  // as displayed (BGR order)
        std::unique_ptr<StatusPanels> panels;
    };

    WindowVisualLogSink();
    explicit WindowVisualLogSink(Settings settings);
    ~WindowVisualLogSink() override;
    WindowVisualLogSink(const WindowVisualLogSink&) = delete;
    WindowVisualLogSink& operator=(const WindowVisualLogSink&) = delete;

    void showRgbImage(std::shared_ptr<RgbCameraImage> image, std::string window) override;
    void showRgbaImage(std::shared_ptr<RgbaCameraImage> image, std::string window) override;
    void showGrayImage(std::shared_ptr<GrayCameraImage> image, std::string window) override;
    void showDepthImage(std::shared_ptr<PlainFloatImage> image, std::string window, float scale) override;
    void setTextLine(std::string value, std::string key, std::string window) override;
    void hideWindow(int32_t window) override;
    void showWindow(int32_t window) override;
    void hideAllWindows() override;
    void showAllWindows() override;

    void showRgbPixels(PixelView pixels, std::string window);
    void showRgbaPixels(PixelView pixels, std::string window);
    void showGrayPixels(PixelView pixels, std::string window);
    void showDepthPixels(PixelView pixels, std::string window, float scale);

    // Runs the function on the worker after every earlier task and waits for it.
    void runOnWorker(const std::function<void(WorkerState&)>& function);

  private:
    struct Task {
        std::function<void()> run;
        bool image;
    };
    enum class Channels { Gray, Rgb, Rgba };

    void post(std::function<void()> run, bool image);
    void workerLoop();

    bool dropsImage(const std::string& window) const;
    void showPixels(const PixelView& pixels, const std::string& window, Channels channels);
    void showFourChannel(cv::Mat rgba, const std::string& window);
    void reshowLastImage(const std::string& window);

    Settings settings_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> allHidden_{false};
    std::mutex taskMutex_;
    std::condition_variable wakeup_;
    std::deque<Task> tasks_;
    std::size_t queuedImages_ = 0;
    WorkerState state_;
    std::thread worker_;
};

}  // namespace kv
