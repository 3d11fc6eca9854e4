// Runs a real window under the test display: a page, a dispatcher, and a check on its own thread
// that drives the page and ends the window. The page answers the check through the bridge's own
// "report" operation, so the check waits on events, never on a clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json_text.h"
#include "platform/window_host.h"
#include "shell/bridge_dispatcher.h"

namespace orvantix::testing {

using namespace std::chrono_literals;

// Values the page hands to "report", in arrival order.
class Reports {
  public:
    void add(json::Json value);
    // The first report, once it has come; nullopt after a generous wait.
    std::optional<json::Json> first(std::chrono::milliseconds timeout = 60s);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json::Json> values_;
};

struct WindowRun {
    platform::WindowOptions options;
    std::shared_ptr<client_app::Dispatcher> dispatcher = std::make_shared<client_app::Dispatcher>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();

    // Registers "report" (one argument) on the dispatcher.
    WindowRun();

    // Makes the window, runs the loop with `check` as the start function (the window is destroyed
    // after it, whatever it does) and returns once the loop has ended. Failures of `check` are
    // test failures.
    void run(std::function<void(platform::Window&)> check);
};

}  // namespace orvantix::testing
