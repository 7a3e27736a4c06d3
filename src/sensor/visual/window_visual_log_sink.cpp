/*
 * Displays posted images and status lines in HighGUI windows from one worker thread. Public calls
 * wrap their arguments in a task and queue it; the worker runs the tasks in order and pumps window
 * events once the queue is empty. The queue and its image count are guarded by taskMutex_, the
 * stop and all-hidden flags are atomics, and state_ needs no lock because after construction it is
 * reached only from tasks. An image task checks hiding and bounds, converts the pixels to
 * blue-first order, shows them and keeps the result so that a later show command can redraw it.
 */
#include "sensor/visual/window_visual_log_sink.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "core/dispatch/thread_name.h"
#include "VL/Timing.h"

namespace kv {

namespace {

const char kDepthWindowName[] = "Depth";
// Ids taken by hideWindow() and showWindow(); other values select no window there.
constexpr int kDepthWindow = 0;
constexpr int kStatusWindows = 1;
constexpr int kEventPumpMs = 10;

template <typename T>
PixelView viewOf(const std::shared_ptr<T>& image) {
    // Reads through the image pointer, so callers test it for null first.
    PixelView view;
    view.data = image->pixels.data;
    view.width = image->width;
    view.height = image->height;
    view.stride = image->stride;
    view.size = image->pixels.size;
    view.owner = image;
    return view;
}

// Checked in 64-bit arithmetic: the last row must end inside the bytes the image holds.
bool fits(const PixelView& pixels, int bytesPerPixel) {
    if (pixels.data == nullptr || pixels.width <= 0 || pixels.height <= 0) return false;
    const int64_t rowBytes = int64_t(pixels.width) * bytesPerPixel;
    // Also refuses zero and negative strides, since rowBytes is positive here.
    if (pixels.stride < rowBytes) return false;
    const int64_t rows = int64_t(pixels.height) - 1;
    // Keeps the multiplication below from overflowing when the stride is huge.
    if (rows > 0 && pixels.stride > std::numeric_limits<int64_t>::max() / rows) return false;
    // The last row needs no padding: a 4 x 3 RGB image with stride 16 needs 2 * 16 + 12 = 44
    // bytes, not 48.
    return uint64_t(rows * pixels.stride) + uint64_t(rowBytes) <= pixels.size;
}

cv::Mat copyRows(const PixelView& pixels, int type, int bytesPerPixel) {
    // Rows are copied one at a time because the source may have padding between them. The result
    // owns its pixels, so it can stay in lastImages after the poster's image is gone.
    cv::Mat mat(pixels.height, pixels.width, type);
    const size_t rowBytes = size_t(pixels.width) * bytesPerPixel;
    for (int r = 0; r < pixels.height; ++r)
        std::memcpy(mat.ptr(r), pixels.data + int64_t(r) * pixels.stride, rowBytes);
    return mat;
}

}  // namespace

void colourCodeDepth(const float* depth, int width, int height, int64_t strideBytes, float scale,
                     uint8_t* out) {
    const float threshold = 0.00001f;
    for (int r = 0; r < height; ++r) {
        // The stride counts bytes, hence the detour through a byte pointer. Both the address and
        // the stride must suit float alignment, which showDepthPixels() checks before calling.
        const float* row =
            reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(depth) + r * strideBytes);
        uint8_t* o = out + int64_t(r) * width * 4;
        for (int c = 0; c < width; ++c, o += 4) {
            const float d = row[c];
            const float product = d * scale;
            // NaN, zero, negative and tiny products become opaque white. Catching them here also
            // keeps the division below away from zero.
            if (std::isnan(d) || std::isnan(product) || !(product > threshold)) {
                o[0] = o[1] = o[2] = o[3] = 255;
                continue;
            }
            // Above the threshold the inverse stays below 1e5, so the truncations cannot overflow.
            const float inverse = static_cast<float>(1.0 / static_cast<double>(product));
            int a[3];
            for (int k = 0; k < 3; ++k) {
                // Each channel is brightest where the inverse equals its k and fades out over a
                // distance of 1. Product 0.5 has inverse 2 and gives pure red, product 1 gives
                // pure green, and very large products approach blue. Product 2 has inverse 0.5, so
                // a is {127, 127, 255} and the pixel is 0, 128, 128. From inverse 3 upwards all
                // three values clamp to 255 and the pixel is black.
                const float v = (static_cast<float>(k) - inverse) * 255.0f;
                a[k] = std::min(255, std::abs(static_cast<int>(v)));
            }
            o[0] = uint8_t(255 - a[2]);
            o[1] = uint8_t(255 - a[1]);
            o[2] = uint8_t(255 - a[0]);
            o[3] = 255;
        }
    }
}

WindowVisualLogSink::WindowVisualLogSink() : WindowVisualLogSink(Settings{}) {}

WindowVisualLogSink::WindowVisualLogSink(Settings settings) : settings_(std::move(settings)) {
    if (!settings_.gui) settings_.gui = makeOpenCvHighGuiBackend();
    if (!settings_.clock) settings_.clock = VL::getTimestampNow;
    if (settings_.maxQueuedImages == 0) settings_.maxQueuedImages = 1;
    // Built before the thread starts; from then on state_ belongs to the worker.
    state_.panels =
        std::make_unique<StatusPanels>(*settings_.gui, allHidden_, state_.hiddenWindows, settings_.clock);
    // Shared with the thread's lambda so that the promise is still alive inside set_value() even
    // if the constructor has already woken and returned.
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    worker_ = std::thread([this, started] {
        setCurrentThreadName("VisualLogger");
        started->set_value();
        workerLoop();
    });
    running.wait();
}

WindowVisualLogSink::~WindowVisualLogSink() {
    {
        // Setting the flag under the mutex keeps it from changing between the worker's test of its
        // wait condition and the start of its wait, where the notification would be missed.
        std::lock_guard<std::mutex> lock(taskMutex_);
        stop_.store(true);
    }
    wakeup_.notify_all();
    worker_.join();
}

void WindowVisualLogSink::workerLoop() {
    while (!stop_.load()) {
        std::unique_lock<std::mutex> lock(taskMutex_);
        // The stop flag is checked between tasks, so a long queue cannot hold up the
        // destructor's join; whatever is left is discarded with the queue.
        while (!tasks_.empty() && !stop_.load()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            // queuedImages_ must equal the number of image tasks in the queue, so it changes under
            // the same lock as the queue itself.
            if (task.image) --queuedImages_;
            // The task runs unlocked, so a slow display call does not block posters and a task may
            // itself post.
            lock.unlock();
            task.run();
            // Frees the captures, such as the image's owner, before the mutex is taken again.
            task.run = nullptr;
            lock.lock();
        }
        lock.unlock();
        if (stop_.load()) break;
        // Lengthens the idle turn while everything is hidden. Unlike the wait below, this pause
        // runs its full time even when a task arrives.
        if (allHidden_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kEventPumpMs));
        // Taken before waitKey(), so the time spent there counts towards the interval and the wait
        // below covers only the remainder.
        const auto pumpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventPumpMs);
        settings_.gui->waitKey(kEventPumpMs);
        // HighGUI returns at once while no window is open; wait out the rest of the interval
        // instead of spinning, waking early for a new task or the stop request.
        lock.lock();
        wakeup_.wait_until(lock, pumpEnd, [this] { return !tasks_.empty() || stop_.load(); });
    }
}

void WindowVisualLogSink::post(std::function<void()> run, bool image) {
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        // With the default limit of 16, a seventeenth waiting image pushes out the oldest one,
        // whichever windows the two are meant for. Text lines and window commands are passed over
        // and keep their order. Removing one is enough because the count never exceeds the limit.
        if (image && queuedImages_ >= settings_.maxQueuedImages) {
            for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
                if (!it->image) continue;
                dropped = std::move(it->run);
                tasks_.erase(it);
                --queuedImages_;
                break;
            }
        }
        tasks_.push_back(Task{std::move(run), image});
        if (image) ++queuedImages_;
        // Under the lock: once the worker can take the task, this call no longer touches the
        // sink, which the task's poster may then destroy (runOnWorker returns when it ran).
        wakeup_.notify_one();
    }
    // The dropped image is released outside the lock.
}

void WindowVisualLogSink::runOnWorker(const std::function<void(WorkerState&)>& function) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Capturing the function by reference works because this call blocks until the task has run.
    // It must not be called from a task: the worker would then wait for itself and never finish.
    post(
        [this, &function, done] {
            function(state_);
            done->set_value();
        },
        false);
    finished.wait();
}

// ---------------------------------------------------------------- posting

void WindowVisualLogSink::showRgbImage(std::shared_ptr<RgbCameraImage> image, std::string window) {
    // Only the location of the pixels is noted here; they are read later on the worker, so the
    // poster must not modify them after posting.
    if (image) showRgbPixels(viewOf(image), std::move(window));
}

void WindowVisualLogSink::showRgbaImage(std::shared_ptr<RgbaCameraImage> image, std::string window) {
    if (image) showRgbaPixels(viewOf(image), std::move(window));
}

void WindowVisualLogSink::showGrayImage(std::shared_ptr<GrayCameraImage> image, std::string window) {
    if (image) showGrayPixels(viewOf(image), std::move(window));
}

void WindowVisualLogSink::showDepthImage(std::shared_ptr<PlainFloatImage> image, std::string window,
                                         float scale) {
    if (image) showDepthPixels(viewOf(image), std::move(window), scale);
}

void WindowVisualLogSink::showRgbPixels(PixelView pixels, std::string window) {
    post([this, pixels = std::move(pixels),
          window = std::move(window)] { showPixels(pixels, window, Channels::Rgb); },
         true);
}

void WindowVisualLogSink::showRgbaPixels(PixelView pixels, std::string window) {
    post([this, pixels = std::move(pixels),
          window = std::move(window)] { showPixels(pixels, window, Channels::Rgba); },
         true);
}

void WindowVisualLogSink::showGrayPixels(PixelView pixels, std::string window) {
    post([this, pixels = std::move(pixels),
          window = std::move(window)] { showPixels(pixels, window, Channels::Gray); },
         true);
}

void WindowVisualLogSink::showDepthPixels(PixelView pixels, std::string window, float scale) {
    post(
        [this, pixels = std::move(pixels), window = std::move(window), scale] {
            // Hiding is tested when the task runs rather than when it is posted, so a hide command
            // queued earlier already applies to this image.
            if (dropsImage(window) || !fits(pixels, 4)) return;
            // The OR keeps the low bits of both values, so one remainder tests the two together:
            // an aligned address with a stride of 642 leaves 2, and the image is dropped because
            // its second row would be misaligned for float reads.
            if ((reinterpret_cast<uintptr_t>(pixels.data) | uintptr_t(pixels.stride)) % alignof(float) != 0)
                return;
            cv::Mat rgba(pixels.height, pixels.width, CV_8UC4);
            // A newly created Mat has no gaps between rows, which matches the 4 x width spacing of
            // the output.
            colourCodeDepth(reinterpret_cast<const float*>(pixels.data), pixels.width, pixels.height,
                            pixels.stride, scale, rgba.ptr());
            showFourChannel(rgba, window);
        },
        true);
}

// Posted as a non-image task, so the line is not discarded when images pile up.
void WindowVisualLogSink::setTextLine(std::string value, std::string key, std::string window) {
    post([this, value = std::move(value), key = std::move(key),
          window = std::move(window)] { state_.panels->post(value, key, window); },
         false);
}

void WindowVisualLogSink::hideWindow(int32_t window) {
    post(
        [this, window] {
            if (window == kDepthWindow) {
                // The window's entry in lastImages is kept, which lets showWindow() redraw it
                // without a new post.
                state_.hiddenWindows.insert(kDepthWindowName);
                settings_.gui->destroyWindow(kDepthWindowName);
            } else if (window == kStatusWindows) {
                state_.hiddenWindows.insert(kStatusWindowName);
                settings_.gui->destroyWindow(kStatusWindowName);
                state_.panels->closeAllPanelWindows();
            }
            // This class inserts only the two names above, and a set ignores duplicates, so a size
            // of 2 means both are hidden.
            if (state_.hiddenWindows.size() >= 2) allHidden_.exchange(true);
        },
        false);
}

void WindowVisualLogSink::showWindow(int32_t window) {
    post(
        [this, window] {
            // Showing either window lifts the global flag, because dropsImage() would otherwise go
            // on refusing its images. The other window stays hidden if its name is still in
            // hiddenWindows.
            allHidden_.exchange(false);
            if (window == kStatusWindows) {
                state_.hiddenWindows.erase(kStatusWindowName);
                state_.panels->replayPendingStatusLines();
            } else if (window == kDepthWindow) {
                state_.hiddenWindows.erase(kDepthWindowName);
                reshowLastImage(kDepthWindowName);
            }
        },
        false);
}

void WindowVisualLogSink::hideAllWindows() {
    post(
        [this] {
            // Neither lastImages nor hiddenWindows is changed, so showAllWindows() can bring the
            // images back while leaving out windows that were hidden one by one.
            for (const auto& entry : state_.lastImages) settings_.gui->destroyWindow(entry.first);
            state_.panels->closeAllPanelWindows();
            allHidden_.exchange(true);
        },
        false);
}

void WindowVisualLogSink::showAllWindows() {
    post(
        [this] {
            allHidden_.exchange(false);
            if (state_.hiddenWindows.count(kStatusWindowName) == 0) state_.panels->replayPendingStatusLines();
            // reshowLastImage() only looks entries up, so the map can be iterated while it is
            // called.
            for (const auto& entry : state_.lastImages)
                if (state_.hiddenWindows.count(entry.first) == 0) reshowLastImage(entry.first);
        },
        false);
}

// ---------------------------------------------------------------- worker side

bool WindowVisualLogSink::dropsImage(const std::string& window) const {
    // Reads hiddenWindows without a lock and must therefore run on the worker.
    return allHidden_.load() || state_.hiddenWindows.count(window) != 0;
}

void WindowVisualLogSink::showPixels(const PixelView& pixels, const std::string& window, Channels channels) {
    if (dropsImage(window)) return;
    switch (channels) {
        case Channels::Gray:
        case Channels::Rgb: {
            const bool gray = channels == Channels::Gray;
            if (!fits(pixels, gray ? 1 : 3)) return;
            cv::Mat mat = copyRows(pixels, gray ? CV_8UC1 : CV_8UC3, gray ? 1 : 3);
            // HighGUI expects blue first.
            if (!gray) cv::cvtColor(mat, mat, cv::COLOR_RGB2BGR);
            settings_.gui->namedWindow(window);
            settings_.gui->imshow(window, mat);
            // Assigning a Mat shares its pixels instead of copying them. Each image gets a Mat of
            // its own, so later frames do not overwrite the stored one.
            state_.lastImages[window] = mat;
            break;
        }
        case Channels::Rgba:
            if (!fits(pixels, 4)) return;
            showFourChannel(copyRows(pixels, CV_8UC4, 4), window);
            break;
    }
}

// An entry in lastImages tells a closed window from a new one: without an entry the first image
// opens the window, while with one a missing window means the image is dropped and the older entry
// stays. RGBA and depth images take this path; gray and RGB images open their window again.
void WindowVisualLogSink::showFourChannel(cv::Mat rgba, const std::string& window) {
    // A four-channel window the user closed stays closed until a show operation brings it back.
    if (!settings_.gui->windowExists(window) && state_.lastImages.count(window) != 0) return;
    settings_.gui->namedWindow(window);
    cv::cvtColor(rgba, rgba, cv::COLOR_RGBA2BGRA);
    settings_.gui->imshow(window, rgba);
    state_.lastImages[window] = rgba;
}

void WindowVisualLogSink::reshowLastImage(const std::string& window) {
    auto it = state_.lastImages.find(window);
    // A window that has not displayed an image yet has nothing to redraw and is not created.
    if (it == state_.lastImages.end()) return;
    settings_.gui->namedWindow(window);
    // The stored image is already in display order; converting it again would swap red and blue.
    settings_.gui->imshow(window, it->second);
}

}  // namespace kv
