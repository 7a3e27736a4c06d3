#pragma once

// Starts the stand-in inference server as a real second process and stops it; every wait is
// bounded. The server announces the endpoint it bound on its ready line.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "../xr_service_standin/standin_launcher.h"

namespace standin {

class InferenceServer {
  public:
    explicit InferenceServer(std::vector<std::string> arguments)
        : process_(std::string(VANTORIX_TOOLS_DIR) + "/inference_server_standin", std::move(arguments)) {}

    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (!process_.start(timeout) || process_.readyLine().size() <= 6) return false;
        endpoint_ = process_.readyLine().substr(6);
        return true;
    }

    const std::string& endpoint() const { return endpoint_; }

    // Ends the server at once, as a crash would.
    void kill() {
        process_.signal(SIGKILL);
        process_.waitForExit();
    }

    void stop() { process_.stop(); }

  private:
    Launcher process_;
    std::string endpoint_;
};

}  // namespace standin
