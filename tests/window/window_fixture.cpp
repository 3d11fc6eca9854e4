/*
 * Implements the window test harness. Reports stores values under a mutex and wakes anyone waiting
 * on them. The WindowRun constructor routes the dispatcher's "report" operation into Reports. run
 * builds the window with the script bridge, runs the loop with the check as its start function,
 * and destroys the window afterwards.
 */
#include "window/window_fixture.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

#include "shell/script_bridge.h"

namespace orvantix::testing {

void Reports::add(json::Json value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    cv_.notify_all();
}

std::optional<json::Json> Reports::first(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate form also covers a report that came before the wait began.
    if (!cv_.wait_for(lock, timeout, [&] { return !values_.empty(); }))
        return std::nullopt;
    // Returns a copy, so the report stays for later calls.
    return values_.front();
}

WindowRun::WindowRun() {
    dispatcher->add("report", 1, [reports = reports](const json::Json& args) {
        reports->add(args[0]);
        return json::Json(true);
    });
}

void WindowRun::run(std::function<void(platform::Window&)> check) {
    auto window = platform::create_window(options, client_app::script_bridge(dispatcher));
    platform::RunOptions run_options;
    run_options.start = [&window = *window, check = std::move(check)] {
        // Catching here lets destroy below still run and end the loop.
        try {
            check(window);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the check threw: " << e.what();
        }
        window.destroy();
    };
    platform::run(*window, run_options);
}

}  // namespace orvantix::testing
