#include "page/page_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "window/window_fixture.h"

namespace orvantix::client_app::test {

namespace js {

std::string quote(const std::string& text) {
    // Dumping a Json string gives a double-quoted, escaped literal that is valid as a script
    // string, so titles with quotes or Cyrillic text embed without breaking the expression.
    return json::Json(text).dump();
}

std::string shown(const std::string& selector) {
    // closest also matches the node itself, so a hidden element or any hidden ancestor makes this
    // false, and a missing node gives false too.
    return "((n) => !!n && !n.closest('.hidden'))(document.querySelector(" + quote(selector) + "))";
}

std::string count(const std::string& selector) {
    return "document.querySelectorAll(" + quote(selector) + ").length";
}

}  // namespace js

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the deadline, so one that already holds succeeds at once;
    // otherwise it is retried every 50 ms.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the condition never held";
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool Page::wait_until(const std::string& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // The double negation turns truthy results such as a nonzero count into true; any other
        // result keeps the loop waiting.
        if (eval("!!(" + condition + ")") == true)
            return true;
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the page never came to: " << condition;
            return false;
        }
        // Polling the page: each evaluation is a round trip through the loop.
        std::this_thread::sleep_for(20ms);
    }
}

void Page::click(const std::string& selector) {
    eval("document.querySelector(" + js::quote(selector) + ").click()");
}

void Page::click_row(const std::string& title) {
    eval(
        "[...document.querySelectorAll('#list .row')].find((r) => "
        "r.querySelector('.row-title').textContent === " +
        js::quote(title) + ").click()");
}

json::Json Page::text(const std::string& selector) {
    return eval("((n) => n && n.textContent)(document.querySelector(" + js::quote(selector) + "))");
}

std::filesystem::path Page::snapshot(const std::string& name) {
    const std::filesystem::path folder = ORVANTIX_PAGE_OUTPUT_DIR;
    std::filesystem::create_directories(folder);
    const auto file = folder / name;
    window_.save_snapshot(file);
    return file;
}

std::size_t CallLog::add(const std::string& name) {
    std::lock_guard lock(mu_);
    calls_.push_back({name, std::chrono::steady_clock::now()});
    // Entries are only ever appended, so the index stays valid for end, whose at() throws on an
    // index never handed out.
    return calls_.size() - 1;
}

void CallLog::end(std::size_t call) {
    std::lock_guard lock(mu_);
    calls_.at(call).done = true;
}

std::vector<CallLog::Call> CallLog::calls() const {
    std::lock_guard lock(mu_);
    // A copy made under the lock lets callers iterate while page calls keep appending.
    return calls_;
}

std::size_t CallLog::count(const std::vector<std::string>& names) const {
    const auto all = calls();
    return std::count_if(all.begin(), all.end(), [&](const Call& c) {
        return std::find(names.begin(), names.end(), c.name) != names.end();
    });
}

std::vector<std::chrono::milliseconds> CallLog::gaps(
    const std::vector<std::string>& names, std::chrono::steady_clock::time_point from) const {
    std::vector<std::chrono::milliseconds> out;
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const Call& c : calls()) {
        // Calls are appended under the lock with their start time, so the log is in start order
        // and each gap is positive; with the default from, every call counts.
        if (c.at < from || std::find(names.begin(), names.end(), c.name) == names.end())
            continue;
        // Only a matching call that follows another adds a gap, so n matching calls give n-1 gaps:
        // starts at 0, 300 and 1100 ms give {300, 800}.
        if (last)
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(c.at - *last));
        last = c.at;
    }
    return out;
}

namespace {

// Lets page calls through to the bridge until closed; closing waits for the calls still running,
// and later calls fail.
class CallGate {
  public:
    bool enter() {
        std::lock_guard lock(mu_);
        if (closed_)
            return false;
        ++running_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mu_);
        --running_;
        cv_.notify_all();
    }
    void close() {
        std::unique_lock lock(mu_);
        // closed_ is set before the wait, so no call can enter while close waits for the running
        // ones to leave.
        closed_ = true;
        cv_.wait(lock, [&] { return running_ == 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    int running_ = 0;
};

}  // namespace

PageTest::PageTest() {
    service_.route("GET", "/api/vpn/version", Reply(200, R"({"desktop": {"version": "1.3.6"}})"));
}

void PageTest::run_page(JsApi& bridge, std::function<void(Page&)> check) {
    auto operations = std::make_shared<Dispatcher>();
    register_operations(*operations, bridge);
    auto gate = std::make_shared<CallGate>();

    testing::WindowRun w;
    for (const std::string& name : operations->names()) {
        const auto found = stand_ins_.find(name);
        auto stand_in = found != stand_ins_.end() ? found->second : nullptr;
        // The bridge's own dispatcher checks the arguments.
        w.dispatcher->add(name, 0, 16,
                          [operations, gate, log = calls_, name,
                           stand_in = std::move(stand_in)](const json::Json& args) {
                              // The call is logged before the gate is checked, so a call refused
                              // after closing still appears in the log but is never marked done.
                              const std::size_t call = log->add(name);
                              if (!gate->enter())
                                  throw OsError("Окно закрыто");
                              Dispatcher::Outcome out =
                                  stand_in ? Dispatcher::Outcome{true, stand_in(args), {}}
                                           : operations->call(name, args);
                              gate->leave();
                              log->end(call);
                              // A failed outcome is rethrown as an OsError carrying the bridge's
                              // error text.
                              if (!out.ok)
                                  throw OsError(out.error);
                              return out.value;
                          });
    }
    w.options.page_file = std::filesystem::path(ORVANTIX_PAGE_DIR) / "index.html";
    w.options.title = "ORVANTIX VPN";
    w.options.width = 460;
    w.options.height = 760;
    w.options.resizable = false;
    w.options.background = "#0a0e13";
    // The check runs only after the page has loaded; a failed ASSERT inside it ends just this
    // callback.
    w.run([&](platform::Window& window) {
        ASSERT_TRUE(window.wait_loaded(60s));
        Page page(window);
        check(page);
    });
    // Runs after the window's run has returned and blocks until any call still inside the bridge
    // has left, so the caller may then destroy the bridge.
    gate->close();
}

}  // namespace orvantix::client_app::test
