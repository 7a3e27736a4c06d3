#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sensor/visual/visual_log_sink.h"

namespace kv {

// Process-wide entry point for debug images. Posting sites test `verbosity` themselves before
// building anything to post; the facade only forwards to the installed sink, if any.
class VisualLogger {
  public:
    static VisualLogger& instance();

    // 0 to 3; written only through VL::setVisualLoggingVerbosity.
    std::atomic<int32_t> verbosity{0};

    void showRgbImage(const std::shared_ptr<RgbCameraImage>& image, const std::string& window);
    void showRgbaImage(const std::shared_ptr<RgbaCameraImage>& image, const std::string& window);
    void showGrayImage(const std::shared_ptr<GrayCameraImage>& image, const std::string& window);
    void showDepthImage(const std::shared_ptr<PlainFloatImage>& image, const std::string& window,
                        float scale);

    // The sink is not owned; the installer clears it here before destroying it.
    void setSink(VisualLogSink* sink);
    VisualLogSink* sink();

    void hideWindow(int32_t window);
    void showWindow(int32_t window);
    void hideAllWindows();
    void showAllWindows();
    bool areWindowsShown();

    VisualLogger(const VisualLogger&) = delete;
    VisualLogger& operator=(const VisualLogger&) = delete;

  private:
    struct SinkSlot {
        std::atomic<int32_t> lock{0};
        VisualLogSink* sink = nullptr;
        bool allHidden = false;
    };
    class SlotLock;

    VisualLogger();

    SinkSlot* slot_;
};

// Owns the sink installed in the facade. Its destruction (at unload for the process-wide owner)
// first removes the sink from the facade, so a late post finds no sink instead of a freed one.
class VisualLogSinkOwner {
  public:
    VisualLogSinkOwner() = default;
    ~VisualLogSinkOwner();
    VisualLogSinkOwner(const VisualLogSinkOwner&) = delete;
    VisualLogSinkOwner& operator=(const VisualLogSinkOwner&) = delete;

    // Creates and installs a sink unless one is owned already; true when it did.
    bool installOnce(const std::function<std::unique_ptr<VisualLogSink>()>& make);

  private:
    std::mutex creation_;
    std::unique_ptr<VisualLogSink> sink_;
};

// Creates and installs the window sink once; later calls do nothing.
void initializeWindowVisualLogging();

}  // namespace kv
