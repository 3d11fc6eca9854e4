// The server tester measures many servers at once over the transport a real connection would
// use: per run one Xray core "checks" for the servers that need Xray and one sing-box core
// "checks-native" for the others, one password-protected loopback inbound per server, every
// connection of those cores bound to the physical interface (so that a test measures the server
// directly, also while the tunnel is up), and two HTTPS probes through each inbound, 6 servers at
// a time. Each server's result is stored under its identity (server_key) as soon as its
// measurement ends.
//
// The page's tester runs on its own thread "server-checks" (start); the connect-time test runs a
// private tester on the caller's thread (run_on_this_thread). Both may run at the same time:
// each run has its own cores, folders, ports and password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel_event.h"
#include "foundation/vless.h"
#include "supervision/server_result.h"
#include "supervision/tester.h"
#include "supervision/tester_hooks.h"

namespace orvantix::server_tester {

// A run is not repeated for the same servers within this many seconds of its end.
inline constexpr double kRepeatWindow = 60.0;
// Probing threads of one run.
inline constexpr std::size_t kPoolThreads = 6;
// Each probe's time-out, per socket operation.
inline constexpr double kProbeTimeout = 7.0;
// Each test core's readiness wait.
inline constexpr double kReadyTimeout = 8.0;
// The run's password: this many random bytes in URL-safe Base64 (43 characters).
inline constexpr std::size_t kPasswordBytes = 32;

inline constexpr const char* kRunFailure =
    "Не удалось проверить серверы. Проверьте подключение к интернету.";

// The result of a measured server from the latencies of its successful probes: "Доступен" for
// two, "Нестабилен" for one, "Нет ответа" for none; `ms` the smallest.
ServerResult measured_result(const std::vector<std::int64_t>& latencies);
// The record of a server whose test configuration cannot be built.
ServerResult incompatible_result();

// Two probes through the inbound on `port` with the user "checks" and `password`: the primary
// check endpoint, then the alternate one, each bounded by kProbeTimeout. `cancel` is looked at
// before each probe; a failed probe only counts as failed. Never throws for a probe.
ServerResult measure(int port, const std::string& password, const CancelEvent& cancel);

class ServerTester final : public Tester {
  public:
    // An idle tester on this machine's real operations.
    ServerTester();
    explicit ServerTester(TesterHooks hooks);
    // A test thread still running is left to end on its own; it keeps what it uses.
    ~ServerTester() override;
    ServerTester(const ServerTester&) = delete;
    ServerTester& operator=(const ServerTester&) = delete;

    // Under the lock: computes every server's identity (its failure passes on), then does nothing
    // when the tester was closed, a run is going, or, without `force`, the identities equal those
    // of the last started run (order and repeats count) and that run ended less than
    // kRepeatWindow seconds ago. Otherwise it clears the results and the error, makes a fresh
    // cancel event and starts a run of a copy of `servers` on the thread "server-checks" (a
    // failure to start it passes on). Returns at once.
    void start(const std::vector<vless::VlessServer>& servers, bool force = false) override;

    // A copy taken under the lock; `running` while the test thread is alive.
    TesterSnapshot snapshot() override;

    // Stores each result under its identity (replacing one stored before, in its place), under
    // the lock.
    void merge(const ServerResults& results) override;

    // Sets the current cancel event and waits at most the hooks' close_wait for the test thread,
    // without holding the lock. A run still going after that stores nothing more. Later starts
    // do nothing. Never throws.
    void close() override;

    // One run on the calling thread; returns once it is over and its cores are closed. Finds the
    // interface, gives each server a port reserved in the process and "s<position>" as its tag,
    // stores the incompatible record for a server that cannot be tested, starts the Xray core
    // (when any server needs it) and then the sing-box core (when any other server is left), each
    // ready before the next step, and measures every testable server in the pool, storing each
    // result as it ends unless `cancel` is set by then. A failure of the run as a whole (no
    // interface, a core that does not start, a cancel during a readiness wait) is logged as the
    // warning "Проверка серверов: <message>" and kept as the error kRunFailure; results stored
    // before it stay. A core that fails to close is logged once and the others are still closed.
    // Ends by setting `finished`. Never throws; clears nothing beforehand.
    void run_on_this_thread(const std::vector<vless::VlessServer>& servers,
                            const CancelEvent& cancel) override;

    // The hooks' clock reading when the last run of this tester ended; 0 before.
    double finished() const;

  private:
    struct State;

    std::shared_ptr<State> state_;  // shared with the test thread, which may outlive the tester
    std::thread thread_;            // under the state's lock
};

}  // namespace orvantix::server_tester
