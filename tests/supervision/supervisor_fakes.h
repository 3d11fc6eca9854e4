// Stand-ins for what the connection supervisor drives: a virtual clock, a scripted engine,
// health check and heartbeat. Each records what the worker did with it; scripts run on the
// worker thread and may call the supervisor from inside.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_event.h"
#include "base/json_text.h"
#include "foundation/vless.h"
#include "probes/health.h"
#include "supervision/connection_manager.h"
#include "tunnel/engine.h"

namespace orvantix::connection_manager::testing {

// Virtual seconds. Automatic: a wait that the cancel event does not end passes its whole time
// at once. Manual: it blocks until the test advances the time past its end.
class TestClock : public SupervisorClock {
  public:
    explicit TestClock(bool automatic) : automatic_(automatic) {}
    double now() override;
    bool wait(const CancelEvent& cancel, double seconds) override;
    void advance(double seconds);
    // Waits begun so far that the cancel event had not ended at once (manual clock).
    int waits();

    static constexpr double kStart = 1000;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    double now_ = kStart;
    bool automatic_;
    int waits_ = 0;
};

// A latch the test opens; waiting on it also ends when `cancel` is set.
class Gate {
  public:
    void open();
    // Returns whether the gate was opened (false: cancelled).
    bool wait(const CancelEvent* cancel = nullptr);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct StartRecord {
    double at = 0;  // virtual time
    std::string server;
    std::string dns_server;
    std::size_t domains = 0;
    std::vector<std::string> processes;
    json::Json state;  // the supervisor's snapshot as the start began
};

class FakeEngine : public vpn_engine::Engine {
  public:
    using StartFn =
        std::function<void(const vless::VlessServer&, const vpn_engine::StartOptions&, int n)>;

    explicit FakeEngine(std::shared_ptr<SupervisorClock> clock) : clock_(std::move(clock)) {}

    // The supervisor whose state each start records; set before the first connect.
    Supervisor* supervisor = nullptr;
    // What the n-th start (from 1) does; by default it succeeds.
    void on_start(StartFn fn);

    void start(const vless::VlessServer& server, const split_tunnel::BypassLists& bypass,
               const vpn_engine::StartOptions& options) override;
    void stop() noexcept override;
    bool is_running() override;
    void set_crashed(bool crashed);
    int health_port() const override { return 0; }
    int route_port() const override { return 0; }
    std::string username() const override { return {}; }
    std::string password() const override { return {}; }

    std::vector<StartRecord> starts();
    int stops();

  private:
    std::shared_ptr<SupervisorClock> clock_;
    std::mutex mutex_;
    StartFn script_;
    std::vector<StartRecord> starts_;
    int stops_ = 0;
    bool running_ = false;
    bool crashed_ = false;
};

// Health results in order; once they run out, a call waits for the next one (or for the cancel
// event, answering "cancelled").
class FakeHealth : public std::enable_shared_from_this<FakeHealth> {
  public:
    using Step = std::function<net_probe::Health()>;
    void push(net_probe::Health result);
    void push(Step step);
    // Results once the queue is empty, instead of waiting.
    void otherwise(Step step);
    HealthFn fn();
    int calls();

  private:
    net_probe::Health next(const CancelEvent& cancel);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Step> steps_;
    Step otherwise_;
    int calls_ = 0;
};

struct Beat {
    bool connected;
    double at;
};

class FakeHeartbeat : public std::enable_shared_from_this<FakeHeartbeat> {
  public:
    explicit FakeHeartbeat(std::shared_ptr<SupervisorClock> clock) : clock_(std::move(clock)) {}
    // Answers in order; true once they run out. A step may block or call the supervisor.
    void push(std::function<bool()> answer);
    void push(bool answer);
    HeartbeatFn fn();
    std::vector<Beat> beats();

  private:
    std::shared_ptr<SupervisorClock> clock_;
    std::mutex mutex_;
    std::deque<std::function<bool()>> answers_;
    std::vector<Beat> beats_;
};

net_probe::Health ok(std::int64_t ms);
net_probe::Health failed(std::string reason);

vless::VlessServer server(const std::string& address);

// A supervisor over the fakes above; closed when the rig ends. Scripts that call the
// supervisor from inside reach it through `manager`.
struct Rig {
    explicit Rig(bool automatic_clock = true)
        : clock(std::make_shared<TestClock>(automatic_clock)),
          engine(std::make_shared<FakeEngine>(clock)),
          health(std::make_shared<FakeHealth>()),
          heartbeat(std::make_shared<FakeHeartbeat>(clock)) {}
    ~Rig() {
        if (manager) {
            manager->close();
        }
    }
    // Options with the fakes in place; the test may change them before start.
    ManagerOptions options() const;
    ConnectionManager& start(ManagerOptions options);
    ConnectionManager& start() { return start(options()); }
    json::Json state() { return manager->snapshot(); }
    std::string phase() { return state()["phase"].get<std::string>(); }

    std::shared_ptr<TestClock> clock;
    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<FakeHealth> health;
    std::shared_ptr<FakeHeartbeat> heartbeat;
    std::unique_ptr<ConnectionManager> manager;
};

// Polls `done` until it holds or 30 seconds pass; returns whether it held.
bool eventually(const std::function<bool()>& done);

// Lines of the client log written since this object was made, without their time stamps.
class LogTail {
  public:
    LogTail();
    std::vector<std::string> lines() const;
    bool contains(const std::string& line_part) const;

  private:
    std::filesystem::path file_;
    std::uintmax_t offset_ = 0;
};

}  // namespace orvantix::connection_manager::testing
