/*
 * Implements the HighGUI interface in memory so tests can check window calls without a screen.
 * Calls that open, show or destroy a window go into a log that takeCalls hands out and empties,
 * while the open windows and last pictures are kept apart from it. One mutex guards these members,
 * so a worker thread may call in while a test reads.
 */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "sensor/visual/highgui_backend.h"

namespace kv {

// Stands in for HighGUI: records each call and keeps the windows and their last pictures.
class RecordingHighGui final : public HighGuiBackend {
  public:
    void namedWindow(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        calls_.push_back("namedWindow " + name);
        open_.insert(name);
    }
    void imshow(const std::string& name, const cv::Mat& image) override {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        calls_.push_back("imshow " + name);
        // Cloned because copies of a cv::Mat share pixels: the caller can go on drawing into its
        // canvas without changing the recorded picture. Showing does not mark the window open;
        // only namedWindow does.
        shown_[name] = image.clone();
    }
    void destroyWindow(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        calls_.push_back("destroyWindow " + name);
        open_.erase(name);
    }
    bool windowExists(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The query notes its thread but stays out of the call log, so exact comparisons of the
        // log need not list it.
        threads_.insert(std::this_thread::get_id());
        return open_.count(name) != 0;
    }
    // Returns at once, as HighGUI does while no window is open.
    void waitKey(int) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        ++waits;
    }

    // As if the user closed the window.
    void closeByUser(const std::string& name) {
        // Changes neither the log nor the thread set, since this is no call by the code under
        // test.
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(name);
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> calls;
        // Swapping empties the log, so the next take holds just the later calls.
        calls.swap(calls_);
        return calls;
    }
    cv::Mat shown(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = shown_.find(name);
        // An unknown name gives an empty Mat; a destroyed window still gives its last picture.
        return it == shown_.end() ? cv::Mat() : it->second;
    }
    bool isOpen(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_.count(name) != 0;
    }
    // Every thread that made a HighGUI call.
    std::set<std::thread::id> callingThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

    std::atomic<int> waits{0};

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<std::string> open_;
    std::map<std::string, cv::Mat> shown_;
    std::set<std::thread::id> threads_;
};

}  // namespace kv
