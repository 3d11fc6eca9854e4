/*
 * Runs the packaging check in a hidden window. run requires a data folder and opens the window
 * with a bridge that answers "echo". It then starts verify when the loop begins. verify waits for
 * the page to load and has the page call echo. It polls the page's text for the echoed word,
 * writes the outcome as JSON into the folder and destroys the window, which lets run return.
 */
#include "shell/packaging_smoke.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "platform/file_io.h"
#include "shell/script_bridge.h"

namespace orvantix::packaging_smoke {

namespace {

constexpr const char* kResultFile = "smoke-result.json";
constexpr const char* kPage = "<html><body>Packaging test</body></html>";
constexpr const char* kExpected = "verified";

// The promise's own value is not wanted (and cannot leave the page), so the script ends on
// undefined.
constexpr const char* kCallEcho =
    "window.orvantix.api.echo(\"verified\").then(function (r) {"
    " document.body.textContent = r.value; }); void 0;";

// Overwrites in place; false when the folder or the file cannot be written.
bool write_result(const std::filesystem::path& folder, const std::string& text) {
    // Uses the error_code overload, so a folder that cannot be made returns false instead of
    // throwing.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return false;
    const auto path = folder / kResultFile;
    // O_TRUNC replaces an older result. The 0666 mode is still narrowed by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool written = platform::write_all(fd, text);
    // close runs even after a failed write. A failure reported only by close also counts as false.
    return ::close(fd) == 0 && written;
}

}  // namespace

std::string result_text(const Result& result) {
    json::Json record = json::Json::object();
    record["webview"] = result.webview;
    record["bridge"] = result.bridge;
    // The "error" key is present only when something failed.
    if (result.error)
        record["error"] = *result.error;
    return json::dump(record, json::Ascii::Escape);
}

std::shared_ptr<const client_app::Dispatcher> make_bridge() {
    auto bridge = std::make_shared<client_app::Dispatcher>();
    // Returns the first argument unchanged, so the page sees exactly the text it sent.
    bridge->add("echo", 1, [](const json::Json& args) {
        return json::Json::object({{"ok", true}, {"value", args[0]}});
    });
    return bridge;
}

void verify(platform::Window& window, const std::filesystem::path& folder, const Timing& timing) {
    Result result;
    try {
        // A timeout is recorded by the catch below, with "webview" left false.
        if (!window.wait_loaded(timing.load_wait))
            throw TimeoutError("WebView2 not loaded");
        result.webview = true;
        window.evaluate(kCallEcho);
        // With the default Timing, that is 40 polls with 100 ms pauses, about 4 s after the call,
        // before "bridge" stays false.
        for (int i = 0; i < timing.polls; ++i) {
            if (window.evaluate("document.body.textContent") == kExpected) {
                result.bridge = true;
                break;
            }
            std::this_thread::sleep_for(timing.pause);
        }
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "Неизвестная ошибка";
    }
    // A false return from write_result is ignored. The only sign of it is the missing file.
    try {
        write_result(folder, result_text(result));
    } catch (...) {
        // Only an invalid UTF-8 message can fail here; the run then ends without a file.
    }
    // Reached on every path. Destroying the window ends the loop that run is waiting on.
    window.destroy();
}

void run() {
    // An empty value is refused just like an unset one, before any window exists.
    const char* dir = std::getenv("ORVANTIX_VPN_DATA_DIR");
    if (dir == nullptr || *dir == '\0')
        throw RuntimeFailure("Smoke test requires an isolated data directory");
    const std::filesystem::path folder = dir;

    platform::WindowOptions options;
    options.title = "ORVANTIX packaging test";
    options.html = kPage;
    options.hidden = true;
    auto window = platform::create_window(options, client_app::script_bridge(make_bridge()));
    platform::RunOptions loop;
    // The window is captured by reference. It stays alive because run does not return until
    // platform::run does. verify uses the default Timing.
    loop.start = [&window = *window, folder] { verify(window, folder); };
    platform::run(*window, loop);
}

}  // namespace orvantix::packaging_smoke
