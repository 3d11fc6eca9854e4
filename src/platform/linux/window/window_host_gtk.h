// Inside the GTK window host: the state shared by the window object, the GTK callbacks and the
// threads that call into the window.
#pragma once

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_host.h"

namespace orvantix::platform::gtk {

// One evaluation waiting for its page result.
struct Evaluation {
    bool done = false;
    json::Json value;
    std::optional<std::string> error;
};

struct WindowState {
    std::thread::id loop_thread;

    // Touched on the loop's thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<std::function<bool()>> closing_handlers;
    bool loop_running = false;
    int full_height = 0;    // the page's height as asked; lower where the work area is lower
    int fitted_height = 0;  // the height last asked of the window manager
    std::thread starter;    // the start function's thread, joined by `run`

    // Everything below is guarded by `mu`; `cv` wakes the waiters of the page and evaluations.
    std::mutex mu;
    std::condition_variable cv;
    bool loaded = false;
    bool load_failed = false;
    bool gone = false;  // destroyed, or the loop has ended: nothing more will answer
    std::vector<std::shared_ptr<Evaluation>> pending;
    std::exception_ptr loop_error;

    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread; }

    // Marks the window gone and fails every evaluation still waiting.
    void mark_gone();
    // Keeps the first error of a callback and ends the loop; the loop's thread only.
    void fail(std::exception_ptr error);
};

// Queues `fn` to the loop's thread; it runs once the loop runs. Exceptions of `fn` end the loop
// through `fail`.
void queue(const std::shared_ptr<WindowState>& state, std::function<void()> fn);

// Runs `fn` on the loop's thread: at once when called there, else queued without waiting.
void post(const std::shared_ptr<WindowState>& state, std::function<void()> fn);

// Calls `fn` and hands any exception to `state.fail`: no exception crosses into GTK.
template <typename F>
void guarded(WindowState& state, F&& fn) noexcept {
    try {
        fn();
    } catch (...) {
        state.fail(std::current_exception());
    }
}

// Sets up the bridge on the page's content manager: the page-side object, injected at
// document start, and the message handler that runs each call on a worker thread.
void install_bridge(WebKitUserContentManager* content, const std::shared_ptr<WindowState>& state,
                    ScriptBridge bridge);

}  // namespace orvantix::platform::gtk
