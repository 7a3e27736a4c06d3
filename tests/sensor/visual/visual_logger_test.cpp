/*
 * Tests the logging facade, a single shared object that passes images and window requests to
 * whichever sink is installed. Most tests install a counting sink or none and check what gets
 * forwarded and how the all-hidden flag moves. Since the facade outlives each test, InstalledSink
 * restores the previous sink afterwards. The last test runs the real window sink and inspects its
 * state on the worker thread.
 */
#include "sensor/visual/visual_logger.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "VL/VisualLogging.h"
#include "sensor/visual/window_visual_log_sink.h"

namespace kv {
namespace {

// Counts what reaches the sink. Both image kinds share one counter, while the last pointer and
// window name come from colour images only.
struct CountingSink final : VisualLogSink {
    void showRgbImage(std::shared_ptr<RgbCameraImage> image, std::string window) override {
        ++images;
        // Kept for comparing addresses only; it does not hold the image alive.
        lastImage = image.get();
        lastWindow = window;
    }
    void showDepthImage(std::shared_ptr<PlainFloatImage>, std::string, float s) override {
        ++images;
        scale = s;
    }
    void hideWindow(int32_t window) override { hidden.push_back(window); }
    void showWindow(int32_t window) override { shown.push_back(window); }
    void hideAllWindows() override { ++hideAll; }
    void showAllWindows() override { ++showAll; }

    int images = 0;
    const void* lastImage = nullptr;
    std::string lastWindow;
    float scale = 0;
    std::vector<int32_t> hidden, shown;
    int hideAll = 0, showAll = 0;
};

// Installs a sink for one test and puts back whatever was installed before.
class InstalledSink {
  public:
    // The previous sink is read in the initializer, before the body replaces it.
    explicit InstalledSink(VisualLogSink* sink) : previous_(VisualLogger::instance().sink()) {
        VisualLogger::instance().setSink(sink);
    }
    ~InstalledSink() {
        // Clears the all-hidden flag for the next test while the tested sink is still installed,
        // so that sink may get one more call. It must therefore be declared before this object, so
        // that it is destroyed later.
        VisualLogger::instance().showAllWindows();
        VisualLogger::instance().setSink(previous_);
    }

  private:
    VisualLogSink* previous_;
};

TEST(VisualLogging, VerbosityAcceptsZeroToThree) {
    struct Case {
        int32_t value;
        bool accepted;
    };
    const Case cases[] = {{3, true}, {4, false}, {-1, false}, {INT_MIN, false},
                          {0, true}, {2, true},  {100, false}};
    for (const Case& c : cases) {
        // A rejected value must leave the setting alone, so the value before the call is what is
        // expected then. After 3 is accepted, 4 is refused and 3 remains.
        const int32_t before = VisualLogger::instance().verbosity;
        EXPECT_EQ(VL::setVisualLoggingVerbosity(c.value), c.accepted) << c.value;
        EXPECT_EQ(VisualLogger::instance().verbosity, c.accepted ? c.value : before) << c.value;
    }
    // The setting belongs to the shared facade, so it is put back to 0 for later tests.
    VL::setVisualLoggingVerbosity(0);
}

TEST(VisualLogger, WithoutASinkOnlyTheAllHiddenFlagChanges) {
    InstalledSink none(nullptr);
    VisualLogger::instance().showRgbImage(std::make_shared<RgbCameraImage>(), "w");
    EXPECT_TRUE(VL::areVisualLoggingWindowsShown());
    VL::hideAllVisualLoggingWindows();
    EXPECT_FALSE(VL::areVisualLoggingWindowsShown());
    VL::showAllVisualLoggingWindows();
    EXPECT_TRUE(VL::areVisualLoggingWindowsShown());
}

TEST(VisualLogger, ForwardsToTheInstalledSink) {
    CountingSink sink;
    InstalledSink installed(&sink);
    VisualLogger& logger = VisualLogger::instance();

    // The image travels by shared ownership: the sink sees the poster's image, not a copy.
    auto image = std::make_shared<RgbCameraImage>();
    logger.showRgbImage(image, "w");
    logger.showRgbImage(nullptr, "w");
    logger.showDepthImage(std::make_shared<PlainFloatImage>(), "Depth", 0.001f);
    // Three posts give two images, because the null one is not forwarded.
    EXPECT_EQ(sink.images, 2);
    EXPECT_EQ(sink.lastImage, image.get());
    EXPECT_EQ(sink.lastWindow, "w");
    EXPECT_EQ(sink.scale, 0.001f);

    // Only a change of the flag is forwarded: showing while nothing is hidden does nothing, and
    // two hides in a row reach the sink once.
    VL::showAllVisualLoggingWindows();  // nothing hidden yet
    VL::hideAllVisualLoggingWindows();
    VL::hideAllVisualLoggingWindows();
    EXPECT_EQ(sink.showAll, 0);
    EXPECT_EQ(sink.hideAll, 1);
    VL::showAllVisualLoggingWindows();
    EXPECT_EQ(sink.showAll, 1);

    // Hiding windows one by one leaves the facade's flag alone.
    VL::hideVisualLoggingWindow(0);
    VL::hideVisualLoggingWindow(1);
    VL::showVisualLoggingWindow(5);
    EXPECT_TRUE(VL::areVisualLoggingWindowsShown());
    EXPECT_EQ(sink.hidden, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(sink.shown, (std::vector<int32_t>{5}));

    // After this the facade has nowhere to send the image, so the count stays at 2.
    logger.setSink(nullptr);
    logger.showRgbImage(image, "w");
    EXPECT_EQ(sink.images, 2);
}

// The facade must no longer point at a sink by the time the sink is destroyed.
TEST(VisualLogger, TheOwnerUninstallsItsSinkBeforeDestroyingIt) {
    struct WatchingSink final : VisualLogSink {
        explicit WatchingSink(VisualLogSink** seen) : seen(seen) {}
        // Records which sink the facade holds at the moment this one is destroyed.
        ~WatchingSink() override { *seen = VisualLogger::instance().sink(); }
        VisualLogSink** seen;
    };
    // Installs the sink that is already there; the point is that its destructor puts it back after
    // the owner has cleared it.
    InstalledSink restore(VisualLogger::instance().sink());
    // A non-null marker that is never dereferenced. It can become null only if the destructor ran
    // and found no sink installed.
    VisualLogSink* seenAtDestruction = reinterpret_cast<VisualLogSink*>(1);
    VisualLogSink* installed = nullptr;
    {
        VisualLogSinkOwner owner;
        EXPECT_TRUE(owner.installOnce([&] {
            auto sink = std::make_unique<WatchingSink>(&seenAtDestruction);
            installed = sink.get();
            return sink;
        }));
        // The second call must be refused and the first sink left in place.
        EXPECT_FALSE(owner.installOnce([] { return std::make_unique<CountingSink>(); }));
        EXPECT_EQ(VisualLogger::instance().sink(), installed);
    }
    EXPECT_EQ(seenAtDestruction, nullptr);
    EXPECT_EQ(VisualLogger::instance().sink(), nullptr);
}

int threadsNamed(const std::string& name) {
    int n = 0;
    // Linux lists each thread of the process as a directory here, with its name in comm. Those
    // names hold at most 15 characters, so a longer one would never match.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        n += line == name;
    }
    return n;
}

// The one test that drives real HighGUI (Qt's offscreen platform under the test environment).
TEST(VisualLogger, RealWindowsOpenOnTheLoggerThread) {
    // Two threads initialize at the same time, yet only one logger thread may result. The join
    // comes before the checks so that both calls have finished.
    std::thread other([] { VL::initializeVisualLogging(); });
    VL::initializeVisualLogging();
    other.join();
    auto* sink = dynamic_cast<WindowVisualLogSink*>(VisualLogger::instance().sink());
    ASSERT_NE(sink, nullptr);
    if (cv::checkHardwareSupport(CV_CPU_AVX)) {
        EXPECT_EQ(threadsNamed("VisualLogger"), 1);
    }

    auto image = std::make_shared<RgbCameraImage>();
    ASSERT_TRUE(image->allocate(32, 24));
    // The largest values are 31 * 8 = 248 and 23 * 10 = 230, so they fit in a byte and each pixel
    // shows its place. Row 2, column 3 is red 24, green 20, blue 200, which the check below
    // expects in OpenCV's order.
    for (int32_t r = 0; r < image->height; ++r)
        for (int32_t c = 0; c < image->width; ++c) image->row(r)[c] = {uint8_t(c * 8), uint8_t(r * 10), 200};
    VisualLogger::instance().showRgbImage(image, "camera");
    sink->setTextLine("running", "Tracker", "Qorvane HUD");

    auto windowExists = [sink](const std::string& name) {
        bool exists = false;
        // The query runs on the thread that owns the windows. The lambda writes to a local
        // variable by reference, so this relies on runOnWorker returning only after the lambda has
        // run.
        sink->runOnWorker([&](WindowVisualLogSink::WorkerState&) {
            // OpenCV gives a negative value for a window that does not exist.
            exists = cv::getWindowProperty(name, cv::WND_PROP_OPENGL) >= 0;
        });
        return exists;
    };
    EXPECT_TRUE(windowExists("camera"));
    EXPECT_TRUE(windowExists("Qorvane HUD"));
    sink->runOnWorker([](WindowVisualLogSink::WorkerState& state) {
        const cv::Mat& shown = state.lastImages.at("camera");
        EXPECT_EQ(shown.at<cv::Vec3b>(2, 3), cv::Vec3b(200, 20, 24));  // blue first
    });

    VL::hideAllVisualLoggingWindows();
    EXPECT_FALSE(windowExists("camera"));
    EXPECT_FALSE(windowExists("Qorvane HUD"));
    // Showing must bring both windows back without a new post, so the sink has to keep what they
    // held.
    VL::showAllVisualLoggingWindows();
    EXPECT_TRUE(windowExists("camera"));
    EXPECT_TRUE(windowExists("Qorvane HUD"));
}

}  // namespace
}  // namespace kv
