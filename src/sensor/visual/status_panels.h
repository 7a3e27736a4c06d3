#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <opencv2/core.hpp>

#include "sensor/visual/highgui_backend.h"

namespace kv {

// The status window's title; its lines are kept while it is hidden.
extern const std::string kStatusWindowName;

struct TextRow {
    bool positioned = false;
    bool shown = false;
    int x = 0;
    int y = 0;         // baseline, pixels from the top
    std::string text;  // last drawn value, without the red marker
};

struct TextPanel {
    bool initialised = false;
    cv::Mat canvas;  // CV_8UC3, white background
    std::unordered_map<std::string, TextRow> rows;
    int x = 10;
    int nextY = 0;
    bool dirty = false;
    double lastShown;  // seconds; NaN until first shown
    // Set when a hide operation destroyed the window, as opposed to the user closing it: lines
    // keep reaching the canvas and the window comes back with the next show.
    bool closedByHide = false;

    TextPanel();
};

// Rows of status lines drawn on per-window canvases. Runs entirely on the visual logger's
// worker thread; the all-hidden flag and hidden-window set belong to the window sink.
class StatusPanels {
  public:
    static constexpr int kRowHeight = 25;
    static constexpr int kCanvasWidth = 1300;
    // Shortest interval between two showings of one panel.
    static constexpr double kRefreshInterval = 0.033;

    StatusPanels(HighGuiBackend& gui, const std::atomic<bool>& allHidden,
                 const std::unordered_set<std::string>& hiddenWindows, std::function<double()> clock);

    // A posted line: drawn now, kept for later (status window only) or dropped.
    void post(const std::string& value, const std::string& key, const std::string& window);
    void replayPendingStatusLines();
    void refreshPanels(bool force);
    void closeAllPanelWindows();

    const TextPanel* panel(const std::string& window) const;
    const std::map<std::string, std::string>& pendingLines() const { return pending_; }
    int canvasHeight() const { return canvasHeight_; }

  private:
    void draw(const std::string& value, const std::string& key, const std::string& window);
    void applyStatusWindowLayout(TextPanel& panel);
    int clearRightEdge(const TextPanel& panel, const TextRow& row) const;
    static void growCanvasToFit(TextPanel& panel, int bottom);

    HighGuiBackend& gui_;
    const std::atomic<bool>& allHidden_;
    const std::unordered_set<std::string>& hiddenWindows_;
    std::function<double()> clock_;
    int canvasHeight_ = 1000;
    std::map<std::string, std::string> pending_;
    std::unordered_map<std::string, TextPanel> panels_;
};

}  // namespace kv
