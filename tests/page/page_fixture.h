// The client's page (ui/index.html) in the real window host over the real bridge: the stand-in
// service, settings in a temporary data folder and the recording supervisor and tester of the
// bridge's own tests. A check on a thread of its own drives the page by evaluating scripts in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_host.h"
#include "shell/bridge_fixture.h"

namespace orvantix::client_app::test {

using namespace std::chrono_literals;

// Script expressions about the page, for `Page::wait_until` and `Page::eval`.
namespace js {
// A string literal of `text`.
std::string quote(const std::string& text);
// The element `selector` finds exists and neither it nor a parent is hidden.
std::string shown(const std::string& selector);
// How many elements `selector` finds.
std::string count(const std::string& selector);
}  // namespace js

// Checks `done` again and again until it holds; false (and a test failure) once `deadline` has
// passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 60s);

// The page as the check thread reaches it.
class Page {
  public:
    explicit Page(platform::Window& window) : window_(window) {}

    json::Json eval(const std::string& script) { return window_.evaluate(script); }
    // Evaluates `condition` again and again until it is true; false (and a test failure naming
    // it) once `deadline` has passed.
    bool wait_until(const std::string& condition, std::chrono::milliseconds deadline = 60s);
    // Clicks the element `selector` finds; throws when there is none.
    void click(const std::string& selector);
    // Clicks the row of the list whose title reads `title`; throws when there is none.
    void click_row(const std::string& title);
    // The text of the element `selector` finds (null when there is none).
    json::Json text(const std::string& selector);
    // Saves what the window shows to `name` in the test output folder; the file's path.
    std::filesystem::path snapshot(const std::string& name);
    // Hides or shows the window, as the tray and the close button do.
    void hide() { window_.hide(); }
    void show() { window_.show(); }

  private:
    platform::Window& window_;
};

// The page's calls through the bridge, in the order they began.
class CallLog {
  public:
    struct Call {
        std::string name;
        std::chrono::steady_clock::time_point at;
        bool done = false;  // the bridge has answered
    };
    // Records a call beginning; the number to end it with.
    std::size_t add(const std::string& name);
    void end(std::size_t call);
    std::vector<Call> calls() const;
    // How many calls of the names given have begun.
    std::size_t count(const std::vector<std::string>& names) const;
    // The pauses between the calls of the names given that began after `from`.
    std::vector<std::chrono::milliseconds> gaps(
        const std::vector<std::string>& names,
        std::chrono::steady_clock::time_point from = {}) const;

  private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

// Four servers in three regions: Belarus, Germany (two) and the Netherlands.
inline const std::vector<std::string> kFourServers = {
    link("by1.example", "Belarus Minsk"), link("de1.example", "Germany Frankfurt"),
    link("de2.example", "Germany Berlin"), link("nl1.example", "Netherlands")};

class PageTest : public BridgeTest {
  protected:
    // The service knows the running version.
    PageTest();
    std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
    // Operations that the page's calls reach instead of the bridge's, by name, with the call's
    // arguments: for what the bridge cannot do here (autostart wants an installed copy) or an
    // answer the test holds back. They answer, never throw.
    std::map<std::string, std::function<json::Json(const json::Json& args)>> stand_ins_;

    // Shows the page over `bridge` in a window as the program makes it, runs `check` once the
    // page has loaded, then closes the window. Returns once no page call runs any more, so the
    // bridge may go although the window's call threads are detached.
    void run_page(JsApi& bridge, std::function<void(Page&)> check);
};

}  // namespace orvantix::client_app::test
