/*
 * Implements the test doubles the connection supervisor tests use: a virtual clock, a latch, a
 * scripted engine, a queued health check and a heartbeat, plus helpers that build servers, a rig
 * that wires the doubles to a ConnectionManager, a polling wait and a reader of the client log.
 * Each double guards its state with its own mutex and hands out copies, so a test can read it
 * while the worker thread runs. Scripts and steps are called only after that mutex is released, so
 * they may call back into the supervisor. Waits poll every millisecond because a CancelEvent
 * cannot wake them. A global test environment creates the log's data folder once, and LogTail
 * reads from that folder.
 */
#include "supervisor_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/runtime_support.h"
#include "support/temp_dir.h"

namespace orvantix::connection_manager::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The client log of this test binary: configured once, in a data folder of its own.
class ClientLogEnvironment : public ::testing::Environment {
  public:
    // The data folder is created before the first get_logger call, so the logger configured by
    // that call writes under it; `file` names where its log is then expected.
    void SetUp() override {
        dir_ = std::make_unique<::orvantix::testing::TempDataDir>();
        runtime_support::get_logger();
        file = dir_->path() / "logs" / "client.log";
    }
    // Read by every LogTail, and empty until SetUp has run.
    static inline fs::path file;

  private:
    // Owned by the environment, so the folder lasts for the whole test binary.
    std::unique_ptr<::orvantix::testing::TempDataDir> dir_;
};

// Registered during static initialisation, so SetUp runs before any test; gtest takes ownership of
// the environment object.
[[maybe_unused]] const auto* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClientLogEnvironment);

}  // namespace

double TestClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

// Returns whether cancel ended the wait. A non-positive wait, or an event already set, returns at
// once without moving time. In automatic mode now_ jumps to the end: with now 1000 and seconds 5,
// now becomes 1005 and false is returned. In manual mode the wait is counted and loops until
// advance moves now_ to or past the end, or cancel is set.
bool TestClock::wait(const CancelEvent& cancel, double seconds) {
    if (seconds <= 0 || cancel.is_set()) {
        return cancel.is_set();
    }
    std::unique_lock lock(mutex_);
    const double end = now_ + seconds;
    if (automatic_) {
        now_ = end;
        return false;
    }
    ++waits_;
    // The cancel event cannot wake this wait: look at it every millisecond.
    while (!cancel.is_set() && now_ < end) {
        // wait_for releases mutex_ while sleeping, which lets advance, now and waits run from the
        // test thread.
        cv_.wait_for(lock, 1ms);
    }
    return cancel.is_set();
}

// Notifying wakes manual waits so they recheck their end without sitting out the 1 ms poll.
void TestClock::advance(double seconds) {
    {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }
    cv_.notify_all();
}

int TestClock::waits() {
    std::lock_guard lock(mutex_);
    return waits_;
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

// With a null cancel only open() ends the wait. The result is open_ rather than the cancel state,
// so a gate opened while cancel is also set still reports true.
bool Gate::wait(const CancelEvent* cancel) {
    std::unique_lock lock(mutex_);
    while (!open_ && (cancel == nullptr || !cancel->is_set())) {
        cv_.wait_for(lock, 1ms);
    }
    return open_;
}

void FakeEngine::on_start(StartFn fn) {
    std::lock_guard lock(mutex_);
    script_ = std::move(fn);
}

// The supervisor snapshot is taken before mutex_ is held, so snapshot never runs under this lock.
// n counts starts including this one, so the first start's script sees 1. running_ is set before
// the script, so a script asking is_running sees true; a throwing script clears it and rethrows to
// the caller.
void FakeEngine::start(const vless::VlessServer& server, const split_tunnel::BypassLists& bypass,
                       const vpn_engine::StartOptions& options) {
    StartRecord record{
        clock_->now(),      server.address,
        options.dns_server, bypass.domains.size(),
        bypass.processes,   supervisor != nullptr ? supervisor->snapshot() : json::Json()};
    StartFn script;
    int n;
    {
        std::lock_guard lock(mutex_);
        starts_.push_back(std::move(record));
        n = static_cast<int>(starts_.size());
        // Copied so that the script runs unlocked and a later on_start cannot replace it mid-call.
        script = script_;
        running_ = true;
    }
    if (script) {
        try {
            script(server, options, n);
        } catch (...) {
            std::lock_guard lock(mutex_);
            running_ = false;
            throw;
        }
    }
}

// Counts every call, even when the engine was not running, and leaves crashed_ as it was.
void FakeEngine::stop() noexcept {
    std::lock_guard lock(mutex_);
    ++stops_;
    running_ = false;
}

// A crash set by the test hides a running engine without counting as a stop.
bool FakeEngine::is_running() {
    std::lock_guard lock(mutex_);
    return running_ && !crashed_;
}

void FakeEngine::set_crashed(bool crashed) {
    std::lock_guard lock(mutex_);
    crashed_ = crashed;
}

std::vector<StartRecord> FakeEngine::starts() {
    std::lock_guard lock(mutex_);
    return starts_;
}

int FakeEngine::stops() {
    std::lock_guard lock(mutex_);
    return stops_;
}

// Every call of the wrapping step yields a copy of the same result.
void FakeHealth::push(net_probe::Health result) {
    push([result] { return result; });
}

void FakeHealth::push(Step step) {
    {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    cv_.notify_all();
}

void FakeHealth::otherwise(Step step) {
    std::lock_guard lock(mutex_);
    otherwise_ = std::move(step);
}

HealthFn FakeHealth::fn() {
    return [self = shared_from_this()](probes::TunnelView&, const CancelEvent& cancel) {
        return self->next(cancel);
    };
}

int FakeHealth::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The call is counted before any wait. Queued steps take priority over the fallback, which is
// reused rather than consumed. With neither present, a cancel yields an unhealthy result with
// reason "cancelled". The step runs after the lock is dropped, so it may block or push more
// results.
net_probe::Health FakeHealth::next(const CancelEvent& cancel) {
    Step step;
    {
        std::unique_lock lock(mutex_);
        ++calls_;
        while (steps_.empty() && !otherwise_) {
            if (cancel.is_set()) {
                return net_probe::Health(false, std::nullopt, "cancelled");
            }
            cv_.wait_for(lock, 1ms);
        }
        if (steps_.empty()) {
            step = otherwise_;
        } else {
            step = std::move(steps_.front());
            steps_.pop_front();
        }
    }
    return step();
}

void FakeHeartbeat::push(std::function<bool()> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

void FakeHeartbeat::push(bool answer) {
    push([answer] { return answer; });
}

// The returned function keeps this object alive through shared_from_this, so the object must
// already be owned by a shared_ptr. Each beat is recorded with the clock's time before an answer
// is taken; with no queued answer the call returns true.
HeartbeatFn FakeHeartbeat::fn() {
    return [self = shared_from_this()](bool connected) {
        std::function<bool()> answer;
        {
            std::lock_guard lock(self->mutex_);
            self->beats_.push_back({connected, self->clock_->now()});
            if (!self->answers_.empty()) {
                answer = std::move(self->answers_.front());
                self->answers_.pop_front();
            }
        }
        return answer ? answer() : true;
    };
}

std::vector<Beat> FakeHeartbeat::beats() {
    std::lock_guard lock(mutex_);
    return beats_;
}

// A healthy result that carries the given milliseconds.
net_probe::Health ok(std::int64_t ms) {
    return net_probe::Health(true, ms);
}

net_probe::Health failed(std::string reason) {
    return net_probe::Health(false, std::nullopt, std::move(reason));
}

// The port and transport fields are fixed; the name repeats the address.
vless::VlessServer server(const std::string& address) {
    vless::VlessServer s;
    s.name = address;
    s.address = address;
    s.port = 443;
    s.network = "tcp";
    s.security = "reality";
    return s;
}

ManagerOptions Rig::options() const {
    ManagerOptions o;
    o.health = health->fn();
    o.clock = clock;
    return o;
}

// Replaces any earlier manager, and hands the new one to the engine so that each later start
// records its snapshot. The heartbeat function is passed apart from the options.
ConnectionManager& Rig::start(ManagerOptions options) {
    manager = std::make_unique<ConnectionManager>(engine, heartbeat->fn(), std::move(options));
    engine->supervisor = manager.get();
    return *manager;
}

// Checks once before the first sleep, so a condition that already holds returns true at once. The
// deadline is on the steady clock, not the test clock.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Starts at the log's current end, so lines() returns only what is written afterwards; a missing
// file counts as size 0.
LogTail::LogTail() : file_(ClientLogEnvironment::file) {
    std::error_code ec;
    offset_ = fs::file_size(file_, ec);
    if (ec) {
        offset_ = 0;
    }
}

// Reads from the saved offset on every call, so repeated calls see all lines since construction. A
// stamped line needs more than 24 characters, with a dash at index 4 and a space at 23; a
// 30-character line that passes keeps its last 6 characters.
std::vector<std::string> LogTail::lines() const {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // "YYYY-MM-DD HH:MM:SS,mmm " comes first; a trace's lines follow bare.
        const bool stamped = line.size() > 24 && line[4] == '-' && line[23] == ' ';
        out.push_back(stamped ? line.substr(24) : line);
    }
    return out;
}

// Matches a substring of each stripped line; an empty part matches as soon as any line exists.
bool LogTail::contains(const std::string& line_part) const {
    for (const auto& line : lines()) {
        if (line.find(line_part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace orvantix::connection_manager::testing
