// The window host: one window showing an HTML page, and the script bridge that lets the page call
// the program. The page finds `window.orvantix.api.<name>(...)` before any of its own scripts
// runs; each call returns a Promise, runs on a worker thread of its own, resolves with the result
// and rejects with an Error carrying the failure's message.
//
// Threads: `create_window`, `add_closing_handler` and `run` belong to the thread that runs the
// loop (the process's main thread). `show`, `hide`, `minimize` and `destroy` may be called from
// any thread and never wait. `wait_loaded`, `evaluate` and `save_snapshot` wait, so they are for
// other threads only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_text.h"

namespace orvantix::platform {

struct WindowOptions {
    std::string title;
    std::filesystem::path page_file;  // the page, when set: a local HTML file
    std::string html;                 // otherwise this page text
    int width = 0;                    // 0: the host's default size
    int height = 0;  // lowered, frame included, to the monitor's work area where that is lower
    bool resizable = true;
    std::string background;  // "#rrggbb"; empty for the host's default
    bool hidden = false;     // the page still loads while the window is hidden
};

// The program's side of the bridge.
struct ScriptBridge {
    struct Reply {
        bool ok = false;
        json::Json value;   // the result, when ok
        std::string error;  // the message that rejects the page's call, when not
    };
    // The operations the page-side object offers.
    std::vector<std::string> names;
    // Runs one call: its name and its argument list (a JSON array). Called on a worker thread
    // of its own, possibly many at once; must not throw (a throw fails that call).
    std::function<Reply(const std::string& name, const json::Json& args)> call;
};

class Window {
  public:
    virtual ~Window() = default;

    // Any thread; queued to the loop, never waits. `show` also brings a minimised window back.
    virtual void show() = 0;
    virtual void hide() = 0;
    // Minimises the window to the desktop's task bar; a hidden window is shown minimised.
    virtual void minimize() = 0;
    // Asks the closing handlers first, as a close by the user does; the window goes (and the
    // loop ends) only when all of them agree.
    virtual void destroy() = 0;

    // A handler of the closing event: true lets the window close, false keeps it. Runs on the
    // loop's thread; while it runs, `hide` and `show` act at once.
    virtual void add_closing_handler(std::function<bool()> handler) = 0;

    // Waits up to `timeout` for the page to finish loading. False when the time runs out, the
    // load failed or the window has gone.
    virtual bool wait_loaded(std::chrono::milliseconds timeout) = 0;

    // Runs `script` in the page and gives its value as JSON (undefined as null). Throws OsError
    // with the page's message when the script fails, or when the window has gone.
    virtual json::Json evaluate(const std::string& script) = 0;

    // Saves the visible part of the page, as drawn now, to `file` as a PNG image. Throws OsError
    // when the page cannot be drawn or the file written, or when the window has gone.
    virtual void save_snapshot(const std::filesystem::path& file) = 0;
};

struct RunOptions {
    std::filesystem::path icon;  // the window's icon; empty, or a file that cannot be read: the
                                 // host's default
    // Started on a thread of its own once the loop runs; `run` waits for it to return. An
    // exception from it ends the loop, and `run` throws it.
    std::function<void()> start;
    // Called on the loop's thread when the system asks the process to end (SIGTERM, SIGINT,
    // SIGHUP) while the loop runs, so that the program can end in order; empty: the system's
    // default (the process ends at once).
    std::function<void()> on_end_request;
};

// Makes the window on the calling thread, with a private web context (nothing of the page's
// storage outlives the run). Throws RuntimeFailure when there is no display to open it on, and
// InvalidValueError for a background that is not "#rrggbb".
std::shared_ptr<Window> create_window(const WindowOptions& options, ScriptBridge bridge);

// Runs the loop on the calling thread until the window is destroyed. An exception of a closing
// handler or of the start function ends the loop and is thrown from here.
void run(Window& window, const RunOptions& options = {});

}  // namespace orvantix::platform
