/*
 * Forwards debug images and window commands to one installed sink and drops them while none is
 * installed. The sink pointer and the all-hidden flag share one heap slot behind a spin lock; each
 * forwarding call copies the pointer under the lock and calls the sink after letting go. A static
 * owner builds the window sink on the first initialization and clears the pointer before
 * destroying it. The VL functions at the end are thin wrappers over the same singleton.
 */
#include "sensor/visual/visual_logger.h"

#include <mutex>

#include "VL/VisualLogging.h"
#include "sensor/visual/highgui_backend.h"
#include "sensor/visual/window_visual_log_sink.h"

namespace kv {

// Scoped spin lock: exchange(1) returns the old value, so 0 means this thread took the lock and 1
// means it must keep spinning. It is not recursive, so sink() and setSink() must not be called
// while one is held.
class VisualLogger::SlotLock {
  public:
    explicit SlotLock(SinkSlot& slot) : slot_(slot) {
        while (slot_.lock.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~SlotLock() { slot_.lock.store(0, std::memory_order_release); }

  private:
    SinkSlot& slot_;
};

namespace {

VisualLogSinkOwner& sinkOwner() {
    static VisualLogSinkOwner owner;
    return owner;
}

}  // namespace

VisualLogSinkOwner::~VisualLogSinkOwner() {
    if (!sink_) return;
    VisualLogger::instance().setSink(nullptr);
    sink_.reset();
}

bool VisualLogSinkOwner::installOnce(const std::function<std::unique_ptr<VisualLogSink>()>& make) {
    std::lock_guard<std::mutex> lock(creation_);
    // The mutex stays held across make(), so of two racing callers one builds the sink and the
    // other waits, then gets false. If make() throws, sink_ stays empty and a later call can try
    // again.
    if (sink_) return false;
    sink_ = make();
    VisualLogger::instance().setSink(sink_.get());
    return true;
}

VisualLogger::VisualLogger() : slot_(new SinkSlot) {}

VisualLogger& VisualLogger::instance() {
    // Never destroyed: posts may arrive from threads that outlive static destruction.
    static VisualLogger* const logger = new VisualLogger;
    return *logger;
}

void VisualLogger::setSink(VisualLogSink* sink) {
    SlotLock lock(*slot_);
    slot_->sink = sink;
}

VisualLogSink* VisualLogger::sink() {
    SlotLock lock(*slot_);
    return slot_->sink;
}

void VisualLogger::showRgbImage(const std::shared_ptr<RgbCameraImage>& image, const std::string& window) {
    VisualLogSink* target = sink();
    if (target && image) target->showRgbImage(image, window);
}

void VisualLogger::showRgbaImage(const std::shared_ptr<RgbaCameraImage>& image, const std::string& window) {
    VisualLogSink* target = sink();
    if (target && image) target->showRgbaImage(image, window);
}

void VisualLogger::showGrayImage(const std::shared_ptr<GrayCameraImage>& image, const std::string& window) {
    VisualLogSink* target = sink();
    if (target && image) target->showGrayImage(image, window);
}

void VisualLogger::showDepthImage(const std::shared_ptr<PlainFloatImage>& image, const std::string& window,
                                  float scale) {
    VisualLogSink* target = sink();
    if (target && image) target->showDepthImage(image, window, scale);
}

void VisualLogger::hideWindow(int32_t window) {
    if (VisualLogSink* target = sink()) target->hideWindow(window);
}

void VisualLogger::showWindow(int32_t window) {
    if (VisualLogSink* target = sink()) target->showWindow(window);
}

void VisualLogger::hideAllWindows() {
    VisualLogSink* target = nullptr;
    {
        SlotLock lock(*slot_);
        // Testing and setting the flag in one locked step lets only the call that changes it reach
        // the sink; a repeated hide ends here.
        if (slot_->allHidden) return;
        slot_->allHidden = true;
        target = slot_->sink;
    }
    if (target) target->hideAllWindows();
}

void VisualLogger::showAllWindows() {
    VisualLogSink* target = nullptr;
    {
        SlotLock lock(*slot_);
        if (!slot_->allHidden) return;
        slot_->allHidden = false;
        target = slot_->sink;
    }
    if (target) target->showAllWindows();
}

bool VisualLogger::areWindowsShown() {
    SlotLock lock(*slot_);
    return !slot_->allHidden;
}

void initializeWindowVisualLogging() {
    sinkOwner().installOnce([] {
        // Must come before the sink is built, because its constructor creates the HighGUI backend
        // and starts the thread that uses it.
        selectOffscreenPlatformWithoutDisplay();
        return std::make_unique<WindowVisualLogSink>();
    });
}

}  // namespace kv

namespace VL {

void initializeVisualLogging() {
    kv::initializeWindowVisualLogging();
}

bool setVisualLoggingVerbosity(int32_t verbosity) {
    // The cast makes negatives huge, so one comparison checks both ends: -1 becomes 4294967295 and
    // is refused, as is 4.
    if (static_cast<uint32_t>(verbosity) > 3) return false;
    kv::VisualLogger::instance().verbosity.store(verbosity);
    return true;
}

bool areVisualLoggingWindowsShown() {
    return kv::VisualLogger::instance().areWindowsShown();
}
void hideAllVisualLoggingWindows() {
    kv::VisualLogger::instance().hideAllWindows();
}
void showAllVisualLoggingWindows() {
    kv::VisualLogger::instance().showAllWindows();
}
void hideVisualLoggingWindow(int32_t window) {
    kv::VisualLogger::instance().hideWindow(window);
}
void showVisualLoggingWindow(int32_t window) {
    kv::VisualLogger::instance().showWindow(window);
}

}  // namespace VL
