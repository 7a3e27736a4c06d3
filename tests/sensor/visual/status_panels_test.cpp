/*
 * Tests how posted key and value lines become text panels: where they are drawn, when a panel is
 * shown, and what happens while windows are hidden or closed. The fixture joins StatusPanels to a
 * recording backend, two hiding switches and a clock that moves only when a test changes it.
 * Expected pictures are drawn separately by expectedCanvas and compared pixel by pixel with the
 * recorded picture or the panel's own canvas. Because showing is throttled, tests step the clock
 * whenever a post has to reach the backend.
 */
#include "sensor/visual/status_panels.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

#include "recording_highgui.h"

namespace kv {
namespace {

const std::string kHud = "Qorvane HUD";

// A line of text expected on a canvas, with x and y giving the start of its baseline.
struct Line {
    int x;
    int y;
    std::string text;
    bool red;
    int clearTo = 0;  // right end of the row's band; 0: past the canvas edge
};

// The canvas expected after drawing the lines in order: each row's band is cleared, then its
// text drawn at its baseline.
cv::Mat expectedCanvas(int rows, const std::vector<Line>& lines) {
    cv::Mat canvas(rows, 1300, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const Line& line : lines) {
        const int right = line.clearTo ? line.clearTo : 1300;
        // For x 10, y 25 and clearTo 645 the band covers columns 5 to 644 and rows 5 to 32, so it
        // ends where the band of a line at x 650 begins. Bands are 28 high but rows are 25 apart,
        // so a row's clearing cuts into the 3 lowest pixel rows of the band above; the order of
        // the lines therefore matters. The intersection keeps the rectangle inside the canvas.
        canvas(cv::Rect(line.x - 5, line.y - 20, right - (line.x - 5), 28) & cv::Rect(0, 0, 1300, rows))
            .setTo(cv::Scalar(255, 255, 255));
        cv::putText(canvas, line.text, cv::Point(line.x, line.y), cv::FONT_HERSHEY_DUPLEX, 0.5,
                    line.red ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
    }
    return canvas;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    // The infinity norm is the largest difference of any channel, so 0 means identical pixels.
    // Size and type are compared first because cv::norm requires them to match.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

bool isWhite(const cv::Mat& region) {
    // countNonZero takes a single channel, so the three channels are laid side by side: a region
    // 200 pixels wide becomes 600 values wide.
    return cv::countNonZero(region.reshape(1) != 255) == 0;
}

class StatusPanelsTest : public ::testing::Test {
  protected:
    const TextPanel& panel(const std::string& window) {
        const TextPanel* p = panels.panel(window);
        EXPECT_NE(p, nullptr);
        return *p;
    }
    int countCalls(const std::string& call) {
        int n = 0;
        // Taking the calls empties the log, so a second count sees only what came after the first,
        // whatever name was counted.
        for (const std::string& c : gui.takeCalls()) n += c == call;
        return n;
    }

    // The order of these members matters: panels is built from the ones above it and its clock
    // reads now, so they must be constructed before it and destroyed after it.
    RecordingHighGui gui;
    std::atomic<bool> allHidden{false};
    std::unordered_set<std::string> hidden;
    double now = 100;
    StatusPanels panels{gui, allHidden, hidden, [this] { return now; }};
};

TEST_F(StatusPanelsTest, StatusWindowLayoutPlacesKnownKeys) {
    panels.post("running", "Tracker", kHud);
    EXPECT_EQ(panels.canvasHeight(), 450);
    EXPECT_EQ(gui.takeCalls(), (std::vector<std::string>{"namedWindow " + kHud, "imshow " + kHud}));
    // The left column's band stops at 645 here because this row also has a place in the right
    // column. Rows without such a neighbour are cleared to the canvas edge.
    EXPECT_TRUE(same(gui.shown(kHud), expectedCanvas(450, {{10, 25, "Tracker = running", false, 645}})));

    now += 1;
    // Three forms of line: a key starting with two underscores shows its value alone, the %RED%
    // marker is removed and turns the text red, and a value starting with ERROR turns red but
    // keeps its text.
    panels.post("30.0", "__TrackerFPS", kHud);
    panels.post("%RED%lost", "Tracker Accuracy", kHud);
    panels.post("ERROR no camera", "USB3 Status", kHud);
    // The posts above share one clock reading, so the throttle can hold back the later ones; this
    // step lets the next post show them all.
    now += 1;
    panels.post("0.5", "sensorFromHeadset", kHud);
    EXPECT_TRUE(
        same(gui.shown(kHud), expectedCanvas(450, {
                                                      {10, 25, "Tracker = running", false, 645},
                                                      {650, 25, "30.0", false},
                                                      {10, 50, "Tracker Accuracy = lost", true},
                                                      {10, 175, "USB3 Status = ERROR no camera", true},
                                                      {10, 425, "sensorFromHeadset = 0.5", false},
                                                  })));
    // Keys of the layout that are not shown draw nothing.
    gui.takeCalls();
    now += 1;
    panels.post("hint", "Tracker Hints", kHud);
    EXPECT_EQ(countCalls("imshow " + kHud), 0);
}

TEST_F(StatusPanelsTest, SameValueTwiceDrawsOnceAndMarkedValuesRedraw) {
    panels.post("a", "Tracker", kHud);
    gui.takeCalls();
    now += 1;
    panels.post("a", "Tracker", kHud);
    EXPECT_FALSE(panel(kHud).dirty);
    EXPECT_EQ(countCalls("imshow " + kHud), 0);

    // The stored text lacks the marker, so a marked value is drawn each time.
    panels.post("%RED%b", "Tracker", kHud);
    // Without this step the throttle would hold back the second showing, and the count would not
    // tell whether the line was redrawn.
    now += 1;
    panels.post("%RED%b", "Tracker", kHud);
    EXPECT_EQ(countCalls("imshow " + kHud), 2);
}

TEST_F(StatusPanelsTest, UpdatingTheLeftColumnKeepsTheRightColumn) {
    panels.post("yes", "Persistent IMU Settings", kHud);
    panels.post("present", "IMU Scaling Cross Axis Present", kHud);
    // The long value is replaced by a short one below, so the comparison fails if any of its text
    // is left over or if clearing it touches the right column.
    panels.post("a much longer value than before", "Persistent IMU Settings", kHud);
    now += 1;
    panels.post("no", "Persistent IMU Settings", kHud);
    EXPECT_TRUE(same(panel(kHud).canvas,
                     expectedCanvas(450, {
                                             {10, 200, "Persistent IMU Settings = no", false, 645},
                                             {650, 200, "IMU Scaling Cross Axis Present = present", false},
                                         })));
}

TEST_F(StatusPanelsTest, LinesWithinTheThrottleAreShownAtTheNextDueRefresh) {
    panels.post("1", "Tracker", kHud);
    gui.takeCalls();
    // After 0.01 s the line is drawn on the canvas at once, but showing it waits and dirty records
    // that. The next post comes 0.04 s after the showing, which is late enough, and brings both
    // lines out.
    now += 0.01;
    panels.post("2", "Tracker", kHud);
    EXPECT_EQ(countCalls("imshow " + kHud), 0);
    EXPECT_TRUE(panel(kHud).dirty);
    EXPECT_TRUE(same(panel(kHud).canvas, expectedCanvas(450, {{10, 25, "Tracker = 2", false, 645}})));

    now += 0.03;  // 0.04 s after the last showing
    panels.post("x", "__TrackerFPS", kHud);
    EXPECT_EQ(countCalls("imshow " + kHud), 1);
    EXPECT_FALSE(panel(kHud).dirty);
}

TEST_F(StatusPanelsTest, OtherWindowsAndExtraKeysAreListedOneRowEach) {
    panels.post("1", "first", "Stats");
    now += 1;
    panels.post("2", "__second", "Stats");
    now += 1;
    panels.post("3", "third", "Stats");
    EXPECT_TRUE(same(gui.shown("Stats"), expectedCanvas(1000, {
                                                                  {10, 25, "first = 1", false},
                                                                  {10, 50, "2", false},
                                                                  {10, 75, "third = 3", false},
                                                              })));

    // On the status window they go below the layout; the canvas grows to hold them.
    now += 1;
    panels.post("v", "Tracker", kHud);
    now += 1;
    panels.post("extra", "Not In Layout", kHud);
    const cv::Mat& canvas = panel(kHud).canvas;
    // The first row below the layout has its baseline at 450 + 25 = 475, and 8 more pixels below
    // it make 483. The region checked next, rows 460 to 479, lies around that text.
    ASSERT_EQ(canvas.rows, 483);
    EXPECT_FALSE(isWhite(canvas(cv::Rect(10, 460, 200, 20))));

    // Two dozen rows on a 450-row canvas.
    for (int i = 0; i < 24; ++i) {
        now += 1;
        panels.post("row", "k" + std::to_string(i), "Long");
    }
    // The last of the 24 baselines is at 600, which with 8 pixels below gives 608 rows. The check
    // after it looks at the 12 pixel rows just above that baseline.
    EXPECT_EQ(panel("Long").canvas.rows, 24 * 25 + 8);
    EXPECT_FALSE(isWhite(panel("Long").canvas(cv::Rect(10, 24 * 25 - 12, 50, 12))));
}

TEST_F(StatusPanelsTest, LinesForAHiddenStatusWindowAreKeptAndReplayed) {
    hidden.insert(kHud);
    panels.post("first", "Tracker", kHud);
    panels.post("second", "Tracker", kHud);
    // Waiting lines are kept by key, so the second value replaces the first, and no panel is
    // created while the window is hidden.
    EXPECT_EQ(panels.pendingLines().size(), 1u);
    EXPECT_EQ(panels.panel(kHud), nullptr);

    hidden.clear();
    panels.replayPendingStatusLines();
    EXPECT_TRUE(panels.pendingLines().empty());
    EXPECT_TRUE(same(gui.shown(kHud), expectedCanvas(450, {{10, 25, "Tracker = second", false, 645}})));
}

// Hiding destroys the panel windows; the lines posted meanwhile must appear once shown again,
// even right after the last showing.
TEST_F(StatusPanelsTest, ShowingAgainDrawsLinesPostedWhileHidden) {
    panels.post("before", "Tracker", kHud);
    panels.post("1", "count", "Other");
    // The clock stands still throughout this test, so the replay below has to show the panels
    // although the throttle time has not passed.
    panels.closeAllPanelWindows();
    hidden.insert(kHud);
    EXPECT_FALSE(gui.isOpen(kHud));

    panels.post("during", "Tracker", kHud);
    panels.post("2", "count", "Other");  // drawn, but its window stays closed until shown
    EXPECT_FALSE(gui.isOpen("Other"));

    hidden.clear();
    panels.replayPendingStatusLines();
    EXPECT_TRUE(gui.isOpen(kHud));
    EXPECT_TRUE(gui.isOpen("Other"));
    EXPECT_TRUE(same(gui.shown(kHud), expectedCanvas(450, {{10, 25, "Tracker = during", false, 645}})));
    EXPECT_TRUE(same(gui.shown("Other"), expectedCanvas(450, {{10, 25, "count = 2", false}})));
}

TEST_F(StatusPanelsTest, WindowsClosedByTheUserStayClosed) {
    panels.post("1", "count", "Other");
    gui.closeByUser("Other");
    now += 1;
    panels.post("2", "count", "Other");
    EXPECT_FALSE(gui.isOpen("Other"));
    // The text stays at 1 because a post to a window the user closed is dropped. After
    // closeAllPanelWindows, by contrast, posts are still drawn for the next showing.
    EXPECT_EQ(panel("Other").rows.at("count").text, "1");
}

TEST_F(StatusPanelsTest, AllHiddenDropsOtherWindowsAndKeepsStatusLines) {
    panels.post("1", "count", "Other");
    // Drops the showing of the first post, so the final count covers only calls made while
    // everything is hidden.
    gui.takeCalls();
    allHidden = true;
    panels.post("2", "count", "Other");
    panels.post("kept", "Tracker", kHud);
    EXPECT_EQ(panel("Other").rows.at("count").text, "1");
    ASSERT_EQ(panels.pendingLines().count("Tracker"), 1u);
    panels.refreshPanels(true);
    EXPECT_EQ(countCalls("imshow Other"), 0);
}

}  // namespace
}  // namespace kv
