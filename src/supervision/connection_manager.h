// Connection supervision.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel_event.h"
#include "base/json_text.h"
#include "foundation/vless.h"
#include "probes/health.h"
#include "probes/tunnel_view.h"
#include "supervision/supervisor.h"
#include "tunnel/engine.h"

namespace orvantix::connection_manager {

// The server's identity: the first 24 lower-case hexadecimal digits of SHA-256 over the UTF-8
// identity text (server_identity.h). Only address, port, network, security, sni and path count.
// The value is stored in users' settings, so it never changes between runs or versions. Pure.
std::string server_key(const vless::VlessServer& server);

// Answers whether the account's sign-in is still valid; false ends the request.
using HeartbeatFn = std::function<bool(bool connected)>;
// One end-to-end check of the running tunnel.
using HealthFn = std::function<net_probe::Health(probes::TunnelView& engine, const CancelEvent&)>;
// Tests and orders a region's servers before the first attempt; returns early once `cancel` is
// set.
using PrepareFn = std::function<std::vector<vless::VlessServer>(
    const std::vector<vless::VlessServer>& candidates, const CancelEventPtr& cancel,
    const std::string& region)>;
// Remembers the server that passed its first check; "" as the region for a single server.
using OnSuccessFn = std::function<void(const std::string& region, const vless::VlessServer&)>;

// Every time read and every timed wait of the worker. Tests put a virtual clock in so that hours
// of back-off run at once.
class SupervisorClock {
  public:
    virtual ~SupervisorClock() = default;
    // Monotonic seconds.
    virtual double now() = 0;
    // Waits until `cancel` is set or `seconds` have passed; returns whether it is set.
    virtual bool wait(const CancelEvent& cancel, double seconds) = 0;
};

struct ManagerOptions {
    HealthFn health;  // empty: the end-to-end health check
    double interval = 6;
    double heartbeat_interval = 90;
    double retry_scale = 1;
    PrepareFn prepare;       // empty: candidates are used as given
    OnSuccessFn on_success;  // empty: nothing is remembered
    // Test seams: the clock (empty: the steady clock) and close's bound on its wait.
    std::shared_ptr<SupervisorClock> clock;
    double close_timeout = 18;
};

// The connection supervisor: one worker thread "vpn-lifecycle" owns the engine and serves one
// request at a time; connect, disconnect and snapshot only hand it work or read the state and
// return at once. Every request has its own cancel event, and a request that is no longer
// current can never change what the user sees.
//
// The worker and everything it uses are shared-owned by the thread, so a worker that close gave
// up on may outlive this object (and run on until the process ends) without touching freed
// memory.
class ConnectionManager : public Supervisor {
  public:
    // Starts the worker before returning. The engine is used only from the worker.
    ConnectionManager(std::shared_ptr<vpn_engine::Engine> engine, HeartbeatFn heartbeat,
                      ManagerOptions options = {});
    // Closes the supervisor when close was not called.
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    void connect(const vless::VlessServer& server, bool bypass,
                 std::vector<vless::VlessServer> candidates = {}, std::string region = {}) override;
    void disconnect() override;
    json::Json snapshot() override;
    // Cancels and forgets the current request and marks the supervisor closed in one step (a
    // connect racing with it finds it closed), then waits up to the close bound for the worker.
    // A worker still running then is left behind with an ERROR line.
    void close() override;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::thread worker_;  // started last, in the constructor's body
};

namespace detail {

// The snapshot of a state record at monotonic time `now`: `retry_at` turned into `retry_in`
// (whole seconds, halves to even, never below 0; 0 when no retry is planned), and the quality
// fields reset while not connected ("unavailable" while degraded, else "unknown"). Pure.
json::Json make_snapshot(const json::Json& state, double now);

}  // namespace detail

}  // namespace orvantix::connection_manager
