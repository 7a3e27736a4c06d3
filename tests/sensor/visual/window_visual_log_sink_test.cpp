/*
 * Drives a WindowVisualLogSink against a recording HighGUI and checks the calls, pictures and open
 * windows that result. Posts are made on the test thread while the GUI work happens later on the
 * sink's worker, so a test posts, calls sync() to let the worker catch up, and only then reads
 * what gui recorded. takeCalls() hands over the log and empties it, which lets a test look at one
 * phase at a time. Tests that need a full queue hold the worker inside a task with blockWorker().
 * Colour coding of depth is also tested directly, without a sink.
 */
#include "sensor/visual/window_visual_log_sink.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "recording_highgui.h"

namespace kv {
namespace {

const std::string kHud = "Qorvane HUD";

// Pixels of a picture handed over as a poster would, kept alive by shared ownership.
PixelView viewOf(const cv::Mat& picture) {
    // The copy lets the caller's picture go out of scope before the worker reads the bytes.
    // Cloning a submatrix also packs its rows, so a view with padded rows has to be made from the
    // whole picture and narrowed afterwards.
    auto owner = std::make_shared<cv::Mat>(picture.clone());
    PixelView view;
    view.data = owner->data;
    view.width = owner->cols;
    view.height = owner->rows;
    view.stride = int64_t(owner->step[0]);
    view.size = uint64_t(owner->step[0]) * owner->rows;
    view.owner = owner;
    return view;
}

cv::Mat randomPicture(int rows, int cols, int type) {
    cv::Mat picture(rows, cols, type);
    // The upper bound is exclusive, so bytes range over 0 to 255.
    cv::randu(picture, 0, 256);
    return picture;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    // Size and type are compared first because cv::norm raises an error on pictures that differ in
    // either.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

int count(const std::vector<std::string>& calls, const std::string& call) {
    return int(std::count(calls.begin(), calls.end(), call));
}

class WindowSinkTest : public ::testing::Test {
  protected:
    void SetUp() override { sink = std::make_unique<WindowVisualLogSink>(settings(16)); }

    WindowVisualLogSink::Settings settings(std::size_t maxQueuedImages) {
        WindowVisualLogSink::Settings s;
        s.gui = gui;
        // Each reading moves time on by a full second, so the first one returns 101. Nothing here
        // depends on real time passing.
        s.clock = [this] { return now += 1.0; };
        s.maxQueuedImages = maxQueuedImages;
        return s;
    }
    // An empty task serves as a barrier: runOnWorker() returns once the task has run, and by then
    // the posts queued earlier have been dealt with.
    void sync() {
        sink->runOnWorker([](WindowVisualLogSink::WorkerState&) {});
    }
    // Holds the worker inside a task until the returned promise is fulfilled.
    std::promise<void> blockWorker(std::thread& holder) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> entered;
        std::future<void> inside = entered.get_future();
        // runOnWorker() blocks its caller, so a second thread makes the call and the test thread
        // stays free to post. The shared future is captured by value because it is still waited on
        // after this function has returned.
        holder = std::thread([this, released, &entered] {
            sink->runOnWorker([&](WindowVisualLogSink::WorkerState&) {
                entered.set_value();
                released.wait();
            });
        });
        // Without this wait the worker might still be taking posts when the caller starts to fill
        // the queue. The caller must fulfil the returned promise and then join holder.
        inside.wait();
        return release;
    }

    std::shared_ptr<RecordingHighGui> gui = std::make_shared<RecordingHighGui>();
    double now = 100.0;  // read only by the worker
    // Declared last and therefore destroyed first, so the worker is finished while gui and now
    // still exist.
    std::unique_ptr<WindowVisualLogSink> sink;
};

TEST_F(WindowSinkTest, ImagesAreShownInHighGuiChannelOrder) {
    // Rows padded beyond their pixels: only width x bytes-per-pixel of each row is read.
    const cv::Mat padded = randomPicture(5, 40, CV_8UC1);
    // Shares the memory of padded without copying, and is the 7 by 5 picture expected in the
    // window.
    const cv::Mat gray = padded(cv::Rect(0, 0, 7, 5));
    const cv::Mat rgb = randomPicture(4, 6, CV_8UC3);
    const cv::Mat rgba = randomPicture(3, 5, CV_8UC4);
    PixelView grayView = viewOf(padded);
    // Stride stays 40 and size 200, so successive rows begin 40 bytes apart although only 7 pixels
    // of each are wanted.
    grayView.width = 7;
    sink->showGrayPixels(grayView, "gray");
    sink->showRgbPixels(viewOf(rgb), "rgb");
    sink->showRgbaPixels(viewOf(rgba), "rgba");
    sync();

    cv::Mat bgr, bgra;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    EXPECT_TRUE(same(gui->shown("gray"), gray));
    EXPECT_TRUE(same(gui->shown("rgb"), bgr));
    EXPECT_TRUE(same(gui->shown("rgba"), bgra));
    // The whole log is compared, so a window must be created once, before its first picture, and
    // posts must keep their order.
    EXPECT_EQ(gui->takeCalls(),
              (std::vector<std::string>{"namedWindow gray", "imshow gray", "namedWindow rgb", "imshow rgb",
                                        "namedWindow rgba", "imshow rgba"}));
    // HighGUI is only ever called from the sink's own thread.
    const std::set<std::thread::id> threads = gui->callingThreads();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(WindowSinkTest, ImagesThatDoNotFitTheirBytesAreDropped) {
    const cv::Mat rgb = randomPicture(4, 6, CV_8UC3);
    PixelView shortBuffer = viewOf(rgb);
    // Four rows of 6 x 3 = 18 bytes need 72, and the view now claims 71.
    shortBuffer.size -= 1;
    PixelView narrowStride = viewOf(rgb);
    // 17 bytes cannot hold a row of 18, so rows would overlap.
    narrowStride.stride = 6 * 3 - 1;
    PixelView hugeStride = viewOf(rgb);
    // Multiplying this stride by the number of rows overflows 64 bits, so a size check that let
    // the product wrap could accept the view.
    hugeStride.stride = std::numeric_limits<int64_t>::max();
    PixelView empty;
    for (const PixelView& view : {shortBuffer, narrowStride, hugeStride, empty})
        sink->showRgbPixels(view, "bad");
    // Read as floats, a row needs 6 x 4 = 24 bytes but the stride is 18, so the depth path has to
    // refuse it too.
    sink->showDepthPixels(shortBuffer, "Depth", 1.f);
    sync();
    EXPECT_TRUE(gui->takeCalls().empty());
}

TEST(DepthColourCoding, InverseDepthRamp) {
    struct Case {
        float product;
        uint8_t r, g, b;
    };
    // The colour follows 1 / product, with channels rounded up. A product of 2 gives 0.5, hence
    // green and blue of 127.5, stored as 128; 4 gives 0.25, hence green 64 and blue 192. Green
    // peaks at 1 and red at 2, and from 3 on the pixel is black. NaN, zero, negatives and products
    // up to 0.00001 are white.
    const Case cases[] = {
        {NAN, 255, 255, 255}, {0, 255, 255, 255}, {-1, 255, 255, 255}, {0.00001f, 255, 255, 255},
        {1, 0, 255, 0},       {0.5f, 255, 0, 0},  {2, 0, 128, 128},    {4, 0, 64, 192},
        {1000, 0, 1, 255},    {1.f / 3, 0, 0, 0}, {0.001f, 0, 0, 0},   {0.0000101f, 0, 0, 0},
    };
    for (float scale : {1.f, 0.001f}) {
        for (const Case& c : cases) {
            const float depth = c.product / scale;
            uint8_t out[4];
            colourCodeDepth(&depth, 1, 1, 4, scale, out);
            // Dividing by the scale and multiplying back can miss the product by a rounding step,
            // which matters right at a threshold, so such cases are skipped. At scale 1 the
            // product comes back exactly, so no case goes wholly unchecked. NaN never equals
            // itself and needs its own test.
            if (std::isnan(c.product) || depth * scale == c.product) {
                EXPECT_EQ(out[0], c.r) << c.product;
                EXPECT_EQ(out[1], c.g) << c.product;
                EXPECT_EQ(out[2], c.b) << c.product;
                EXPECT_EQ(out[3], 255) << c.product;
            }
        }
    }
}

TEST_F(WindowSinkTest, DepthIsShownColourCodedAsBgra) {
    cv::Mat depth(2, 3, CV_32FC1);
    depth.at<float>(0, 0) = NAN;
    depth.at<float>(0, 1) = 1000;  // with scale 0.001: inverse depth 1, green
    depth.at<float>(0, 2) = 500;   // 2, red
    // 2000 x 0.001 = 2, so inverse depth is 0.5: half green, half blue. The next pixel, at 4, has
    // a quarter green.
    depth.at<float>(1, 0) = 2000;
    depth.at<float>(1, 1) = 4000;
    depth.at<float>(1, 2) = 0;
    sink->showDepthPixels(viewOf(depth), "Depth", 0.001f);
    sync();
    const cv::Mat shown = gui->shown("Depth");
    // Reading pixels as Vec4b is valid only for this type, so the test stops here on a mismatch.
    ASSERT_EQ(shown.type(), CV_8UC4);
    // Blue comes first here, whereas colourCodeDepth() writes red first. The sink therefore swaps
    // the two before showing, and red for 500 reads 0, 0, 255, 255.
    const cv::Vec4b expected[2][3] = {{{255, 255, 255, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}},
                                      {{128, 128, 0, 255}, {192, 64, 0, 255}, {255, 255, 255, 255}}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(shown.at<cv::Vec4b>(r, c), expected[r][c]) << r << "," << c;
}

TEST_F(WindowSinkTest, ClosedFourChannelWindowsStayClosedAndGrayWindowsReopen) {
    const cv::Mat rgba = randomPicture(2, 2, CV_8UC4);
    const cv::Mat gray = randomPicture(2, 2, CV_8UC1);
    sink->showRgbaPixels(viewOf(rgba), "rgba");
    sink->showGrayPixels(viewOf(gray), "gray");
    sync();
    gui->closeByUser("rgba");
    gui->closeByUser("gray");
    // Discards the calls of the first showing, so the comparison below sees only what the second
    // posts caused.
    gui->takeCalls();
    sink->showRgbaPixels(viewOf(rgba), "rgba");
    sink->showGrayPixels(viewOf(gray), "gray");
    sync();
    EXPECT_EQ(gui->takeCalls(), (std::vector<std::string>{"namedWindow gray", "imshow gray"}));

    // Hiding and showing everything brings the closed window back, and posts reach it again.
    sink->hideAllWindows();
    sink->showAllWindows();
    sink->showRgbaPixels(viewOf(rgba), "rgba");
    sync();
    const std::vector<std::string> calls = gui->takeCalls();
    EXPECT_EQ(count(calls, "destroyWindow rgba"), 1);
    // One showing comes from showAllWindows() bringing back the last picture, the other from the
    // new post.
    EXPECT_EQ(count(calls, "imshow rgba"), 2);
    EXPECT_TRUE(gui->isOpen("rgba"));
}

TEST_F(WindowSinkTest, HidingNumberedWindows) {
    const cv::Mat gray = randomPicture(2, 2, CV_8UC1);
    // Showing "Depth" before any depth image only clears the flags.
    sink->showWindow(0);
    sync();
    EXPECT_TRUE(gui->takeCalls().empty());

    sink->setTextLine("ok", "Tracker", kHud);
    // Number 0 stands for "Depth" and 1 for the status window. Hiding "Depth" issues a
    // destroyWindow even though no depth image has been shown.
    sink->hideWindow(0);
    sink->hideWindow(1);
    sink->showGrayPixels(viewOf(gray), "Other");
    sink->setTextLine("later", "Tracker", kHud);
    sync();
    std::vector<std::string> calls = gui->takeCalls();
    EXPECT_EQ(count(calls, "destroyWindow Depth"), 1);
    EXPECT_GE(count(calls, "destroyWindow " + kHud), 1);
    EXPECT_EQ(count(calls, "imshow Other"), 0);  // both hidden: everything is dropped

    // Any number clears the all-hidden state; "Depth" and the status window stay hidden.
    sink->showWindow(5);
    sink->showGrayPixels(viewOf(gray), "Other");
    sink->showGrayPixels(viewOf(gray), "Depth");
    sink->setTextLine("latest", "Tracker", kHud);
    sync();
    calls = gui->takeCalls();
    EXPECT_EQ(count(calls, "imshow Other"), 1);
    EXPECT_EQ(count(calls, "imshow Depth"), 0);
    EXPECT_EQ(count(calls, "imshow " + kHud), 0);

    sink->showWindow(1);
    sync();
    calls = gui->takeCalls();
    EXPECT_EQ(count(calls, "imshow " + kHud), 1);
    // The panels belong to the worker, so they are inspected in a task there. Text posted while
    // the window was hidden must have reached its row, with nothing left pending.
    sink->runOnWorker([](WindowVisualLogSink::WorkerState& state) {
        EXPECT_EQ(state.panels->panel(kHud)->rows.at("Tracker").text, "latest");
        EXPECT_TRUE(state.panels->pendingLines().empty());
    });
}

TEST_F(WindowSinkTest, ShowAllWindowsReshowsTheLastImagesOfWindowsNotHidden) {
    const cv::Mat gray = randomPicture(2, 2, CV_8UC1);
    sink->showGrayPixels(viewOf(gray), "a");
    sink->showGrayPixels(viewOf(gray), "Depth");
    sink->hideWindow(0);
    sink->hideAllWindows();
    sink->showGrayPixels(viewOf(gray), "a");  // dropped while everything is hidden
    sink->showAllWindows();
    sync();
    const std::vector<std::string> calls = gui->takeCalls();
    // The first post and the re-showing make two; a third would mean that the post made while
    // hidden was kept.
    EXPECT_EQ(count(calls, "imshow a"), 2);
    EXPECT_EQ(count(calls, "imshow Depth"), 1);
    EXPECT_FALSE(gui->isOpen("Depth"));
    EXPECT_TRUE(gui->isOpen("a"));
}

TEST_F(WindowSinkTest, AStalledWorkerKeepsOnlyTheNewestImages) {
    sink = std::make_unique<WindowVisualLogSink>(settings(4));
    std::thread holder;
    std::promise<void> release = blockWorker(holder);
    for (int i = 0; i < 10; ++i) {
        sink->showGrayPixels(viewOf(randomPicture(2, 2, CV_8UC1)), "image" + std::to_string(i));
        sink->setTextLine(std::to_string(i), "line" + std::to_string(i), "Lines");
    }
    release.set_value();
    holder.join();
    sync();
    const std::vector<std::string> calls = gui->takeCalls();
    // With room for 4 images, the oldest give way: of 0 to 9 only 6 to 9 are shown. Text lines do
    // not count against that limit, so all ten rows arrive.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(count(calls, "imshow image" + std::to_string(i)), i >= 6 ? 1 : 0) << i;
    sink->runOnWorker([](WindowVisualLogSink::WorkerState& state) {
        EXPECT_EQ(state.panels->panel("Lines")->rows.size(), 10u);
    });
}

// With no window open HighGUI's event pump returns at once; the worker must still pause.
TEST_F(WindowSinkTest, AnIdleWorkerDoesNotSpin) {
    const int before = gui->waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int pumps = gui->waits - before;
    // The lower bound shows that the worker keeps pumping events while idle. The upper one demands
    // an average pause of more than 3 ms, where a loop without pauses would pump far more often.
    EXPECT_GE(pumps, 1);
    EXPECT_LE(pumps, 30);
}

TEST_F(WindowSinkTest, DestructionDiscardsQueuedTasksWithoutRunningThem) {
    std::thread holder;
    std::promise<void> release = blockWorker(holder);
    for (int i = 0; i < 200; ++i) sink->showGrayPixels(viewOf(randomPicture(8, 8, CV_8UC1)), "queued");
    // reset() has to wait for the blocked worker, so another thread releases it. The 50 ms delay
    // lets destruction begin while images are still queued; releasing earlier would let the worker
    // show some legitimately.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    sink.reset();
    releaser.join();
    holder.join();
    EXPECT_EQ(count(gui->takeCalls(), "imshow queued"), 0);
}

}  // namespace
}  // namespace kv
