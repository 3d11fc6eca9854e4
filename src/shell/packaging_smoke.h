// The packaging smoke test: proves that a built copy can open its window and that the page
// reaches the program through the bridge and gets the answer back. It writes the outcome to
// "smoke-result.json" in the folder named by ORVANTIX_VPN_DATA_DIR, which CI reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/window_host.h"
#include "shell/bridge_dispatcher.h"

namespace orvantix::packaging_smoke {

struct Result {
    bool webview = false;  // the page reported itself loaded in time
    bool bridge = false;   // the bridge's answer was seen in the page
    std::optional<std::string> error;
};

struct Timing {
    std::chrono::milliseconds load_wait{20000};
    int polls = 40;
    std::chrono::milliseconds pause{100};  // after every missed poll, the last one included
};

// The file's text: one line, non-ASCII as \u escapes, no line break at the end.
std::string result_text(const Result& result);

// The test window's bridge: "echo" answers {"ok": true, "value": <its argument>}.
std::shared_ptr<const client_app::Dispatcher> make_bridge();

// The check, run on a thread of its own once the loop runs: waits for the page, has the page
// call "echo" and looks for the answer in the page. Then, whatever happened, writes the result
// file in `folder` (made with its parents; a write that fails leaves no file) and destroys the
// window. Never throws.
void verify(platform::Window& window, const std::filesystem::path& folder,
            const Timing& timing = {});

// The whole test. Throws RuntimeFailure "Smoke test requires an isolated data directory" before
// any window is made when ORVANTIX_VPN_DATA_DIR is unset or empty; returns once the window has
// been destroyed.
void run();

}  // namespace orvantix::packaging_smoke
