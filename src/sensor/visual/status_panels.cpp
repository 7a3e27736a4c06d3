/*
 * Draws key and value lines as text on one canvas per window and shows the canvases through the
 * HighGUI backend. A posted line reaches draw, which finds or places its row, repaints that row's
 * band, marks the panel dirty and asks for a refresh; the refresh limits how often a window is
 * shown. Status lines posted while hidden wait in a map until they are replayed. Hiding closes
 * windows but keeps their panels, and closedByHide tells that apart from a window the user closed,
 * whose lines are dropped.
 */
#include "sensor/visual/status_panels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "core/files/format_string.h"

namespace kv {

const std::string kStatusWindowName = "Qorvane HUD";

namespace {

const char kRedMarker[] = "%RED%";
// sizeof counts the terminating zero, so one is taken off to get the 5 visible characters.
constexpr size_t kRedMarkerLength = sizeof(kRedMarker) - 1;

// One fixed place in the status window; y is the text baseline. The coordinates are ignored when
// shown is false.
struct LayoutCell {
    const char* key;
    bool shown;
    int x;
    int y;
};

// The status window's fixed cells. Rows 16 and 17 share one cell on purpose.
const LayoutCell kStatusWindowLayout[] = {
    {"Tracker", true, 10, 25},
    {"__TrackerFPS", true, 650, 25},
    {"Tracker Accuracy", true, 10, 50},
    {"__StartTrackingToPose", false, 0, 0},
    {"Tracker Hints", false, 0, 0},
    {"Post-tracker UKF Filter", false, 0, 0},
    {"__TSProcessFrameOnceInQueue", false, 0, 0},
    {"Tight IMU Integration", false, 0, 0},
    {"__TrackerSparseIKF", false, 0, 0},
    {"Sparse Frame State", false, 0, 0},
    {"__TrackerSparseUWWKF", false, 0, 0},
    {"__PredictedPoseErrorAgainstTQ", false, 0, 0},
    {"[DeltaFromBAHiding]", false, 0, 0},
    {"USB3 Status", true, 10, 175},
    {"FloorHeight", false, 0, 0},
    {"Korvo calibration file", true, 10, 200},
    {"Persistent IMU Settings", true, 10, 200},
    {"IMU Scaling Cross Axis Present", true, 650, 200},
    {"IMU Extrinsics", true, 10, 225},
    {"IMU Scaling", true, 650, 225},
    {"motionIsInitialized", true, 10, 250},
    {"sensorFusionIsInitialized", true, 650, 250},
    {"Sparse Gravity Angle", true, 10, 275},
    {"Scale Accuracy", false, 0, 0},
    {"Accel Temperature", true, 10, 300},
    {"Sparse imuFromColor", false, 0, 0},
    {"UKF imuFromFrame", false, 0, 0},
    {"UKF Gyro Bias", false, 0, 0},
    {"Sparse Gyro Bias", false, 0, 0},
    {"Sparse Known Gyro Bias", false, 0, 0},
    {"UKF Accel Bias", false, 0, 0},
    {"Sparse Accel Bias", false, 0, 0},
    {"Sparse Known Accel Bias", false, 0, 0},
    {" accelDelivered", false, 0, 0},
    {" accelToRender", false, 0, 0},
    {"  gyroDelivered", false, 0, 0},
    {"  gyroToRender", false, 0, 0},
    {"cameraToRender", false, 0, 0},
    {"cameraEOEToArrival", false, 0, 0},
    {"visibleFrameCreation", false, 0, 0},
    {"__KorvoLatencyStatus", false, 0, 0},
    {"stereoFrameCreation", false, 0, 0},
    {"cameraEOEToEarlyCapture", false, 0, 0},
    {"cameraEOEToStartTracking", false, 0, 0},
    {"sensorFromHeadset", true, 10, 425},
    {"coreHmdPoseUpdate", false, 0, 0},
};

// Keys added after the layout go below it.
constexpr int kStatusWindowLayoutBottom = 18 * StatusPanels::kRowHeight;

bool startsWith(const std::string& text, const char* prefix, size_t length) {
    return text.size() >= length && text.compare(0, length, prefix) == 0;
}

const cv::Scalar kWhite(255, 255, 255);

}  // namespace

// NaN stands for "never shown" and lets the first refresh past the throttle.
TextPanel::TextPanel() : lastShown(std::numeric_limits<double>::quiet_NaN()) {}

// The flag and the set are held by reference, so they must outlive this object, and changes to
// them take effect on the next call.
StatusPanels::StatusPanels(HighGuiBackend& gui, const std::atomic<bool>& allHidden,
                           const std::unordered_set<std::string>& hiddenWindows,
                           std::function<double()> clock)
    : gui_(gui), allHidden_(allHidden), hiddenWindows_(hiddenWindows), clock_(std::move(clock)) {}

const TextPanel* StatusPanels::panel(const std::string& window) const {
    auto it = panels_.find(window);
    return it == panels_.end() ? nullptr : &it->second;
}

void StatusPanels::post(const std::string& value, const std::string& key, const std::string& window) {
    if (!allHidden_.load() && hiddenWindows_.count(window) == 0) {
        draw(value, key, window);
    } else if (window == kStatusWindowName) {
        // Holds one entry per key, so a later post replaces the earlier value and only the latest
        // is replayed.
        pending_[key] = value;
    }
}

// Draws the kept lines in key order without consulting the hidden state. The forced refresh at the
// end is what reopens windows closed by a hide, because the refresh inside draw skips them; it
// still does nothing while everything is hidden, so the flag has to be cleared first.
void StatusPanels::replayPendingStatusLines() {
    for (const auto& line : pending_) draw(line.second, line.first, kStatusWindowName);
    pending_.clear();
    refreshPanels(true);
}

void StatusPanels::refreshPanels(bool force) {
    if (allHidden_.load()) return;
    const double now = clock_();
    for (auto& entry : panels_) {
        TextPanel& panel = entry.second;
        if (!panel.dirty && !force) continue;
        // A panel hidden with its window stays closed until a show forces it back.
        if (panel.closedByHide && !force) continue;
        // Force does not bypass this throttle. A panel shown at 1.000 s and refreshed at 1.020 s
        // is skipped, but a dirty one stays dirty, so a later refresh picks it up.
        if (!std::isnan(panel.lastShown) && !(now - panel.lastShown > kRefreshInterval)) continue;
        if (panel.canvas.empty()) continue;
        gui_.namedWindow(entry.first);
        gui_.imshow(entry.first, panel.canvas);
        panel.lastShown = now;
        panel.dirty = false;
        panel.closedByHide = false;
    }
}

// Canvases and rows survive, so lines drawn in the meantime appear when a forced refresh brings
// the windows back.
void StatusPanels::closeAllPanelWindows() {
    for (auto& entry : panels_) {
        gui_.destroyWindow(entry.first);
        TextPanel& panel = entry.second;
        panel.closedByHide = true;
        // The window is gone, so the next show must not be held back by the throttle.
        panel.lastShown = std::numeric_limits<double>::quiet_NaN();
        panel.dirty = true;
    }
}

// Must run before the panel's canvas is created, because it sets the height that canvas gets. That
// height is shared: windows first drawn afterwards also start 450 pixels tall instead of 1000.
void StatusPanels::applyStatusWindowLayout(TextPanel& panel) {
    for (const LayoutCell& cell : kStatusWindowLayout) {
        TextRow& row = panel.rows[cell.key];
        row.shown = cell.shown;
        if (cell.shown) {
            row.x = cell.x;
            row.y = cell.y;
        }
    }
    panel.x = 10;
    panel.nextY = kStatusWindowLayoutBottom;
    canvasHeight_ = kStatusWindowLayoutBottom;
    // Hidden cells are marked as well; otherwise draw would treat them as new keys and use up a
    // free row for each.
    for (auto& row : panel.rows) row.second.positioned = true;
}

// A row's band reaches the next cell to its right on the same line, so clearing a left-column
// row never wipes the value beside it; rows without a neighbour reach past the canvas edge.
int StatusPanels::clearRightEdge(const TextPanel& panel, const TextRow& row) const {
    int edge = row.x + kCanvasWidth;
    for (const auto& entry : panel.rows) {
        const TextRow& other = entry.second;
        if (&other == &row || !other.positioned || !other.shown || other.y != row.y) continue;
        // With cells at x 10 and 650 on one line, the left band ends at 645. The strict comparison
        // means that rows sharing one cell do not limit each other.
        if (other.x > row.x) edge = std::min(edge, other.x - 5);
    }
    return edge;
}

void StatusPanels::growCanvasToFit(TextPanel& panel, int bottom) {
    if (bottom <= panel.canvas.rows) return;
    cv::Mat larger(bottom, panel.canvas.cols, CV_8UC3, kWhite);
    // The sub-rectangle shares pixels with the larger image, so this copy fills its top part and
    // the added rows stay white.
    panel.canvas.copyTo(larger(cv::Rect(0, 0, panel.canvas.cols, panel.canvas.rows)));
    panel.canvas = larger;
}

void StatusPanels::draw(const std::string& value, const std::string& key, const std::string& window) {
    TextPanel& panel = panels_[window];
    // The first draw has to pass, since no window has been opened yet. Panels closed by a hide
    // pass too, which keeps their canvas current.
    if (panel.initialised && !panel.closedByHide && !gui_.windowExists(window)) return;  // closed by the user
    if (!panel.initialised) {
        panel.initialised = true;
        if (window == kStatusWindowName) applyStatusWindowLayout(panel);
    }
    if (panel.canvas.empty()) panel.canvas = cv::Mat(canvasHeight_, kCanvasWidth, CV_8UC3, kWhite);

    auto found = panel.rows.find(key);
    if (found == panel.rows.end()) {
        // Keys outside the status window's fixed layout are listed one per row.
        found = panel.rows.emplace(key, TextRow()).first;
        found->second.shown = true;
    }
    TextRow& row = found->second;
    if (!row.positioned) {
        row.x = panel.x;
        // In an ordinary window the baselines run 25, 50, 75; in the status window the first extra
        // key lands at 475, below the layout.
        row.y = panel.nextY + kRowHeight;
        row.positioned = true;
        panel.nextY = row.y;
    } else if (row.text == value) {
        return;
    }
    // The value of a hidden row is discarded here, before its text is stored.
    if (!row.shown) return;

    bool red = false;
    std::string text = value;
    if (startsWith(text, kRedMarker, kRedMarkerLength)) {
        red = true;
        text.erase(0, kRedMarkerLength);
    }
    // Tested after the marker is removed, so a value starting with ERROR is red with or without
    // it.
    if (startsWith(text, "ERROR", 5)) red = true;
    // A key starting with "__" is left out of the line: "Tracker" with "ok" gives "Tracker = ok",
    // while "__TrackerFPS" shows just its value.
    const std::string line =
        startsWith(key, "__", 2) ? text : formatString("%s = %s", key.c_str(), text.c_str());
    row.text = text;

    // For a baseline at 475 the band runs from 455 to 483, leaving 8 pixels for descenders, and a
    // 450-pixel canvas grows to 483.
    const int top = row.y + 5 - kRowHeight;
    const int height = kRowHeight + 3;
    growCanvasToFit(panel, top + height);
    const int left = row.x - 5;
    // Clipping to the canvas matters because a row without a right neighbour has an edge beyond
    // it, and OpenCV rejects a sub-rectangle that reaches outside the image.
    const cv::Rect band = cv::Rect(left, top, clearRightEdge(panel, row) - left, height) &
                          cv::Rect(0, 0, panel.canvas.cols, panel.canvas.rows);
    if (band.area() > 0) {
        cv::Mat cell = panel.canvas(band);
        cell.setTo(kWhite);
        // Drawn inside its own band so that a long value cannot spill into a neighbour that
        // would never clear it.
        cv::putText(cell, line, cv::Point(row.x - band.x, row.y - band.y), cv::FONT_HERSHEY_DUPLEX, 0.5,
                    red ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
    }
    panel.dirty = true;
    refreshPanels(false);
}

}  // namespace kv
