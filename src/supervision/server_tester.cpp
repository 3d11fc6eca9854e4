/*
 * Measures servers through local test cores and keeps each result in a State that the tester and
 * its test thread share through a shared pointer. start resets the kept identities, results and
 * error under the mutex, sets `alive`, and launches a thread that calls State::run. run reserves
 * ports, splits the servers between an Xray core and a sing-box core, waits for each core, probes
 * every testable server in a pool and stores each result as it ends; it then closes the cores,
 * frees the ports and records `finished`. close sets the current run's cancel event and waits a
 * bounded time for `alive` to clear.
 */
#include "supervision/server_tester.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/errors.h"
#include "base/random.h"
#include "probes/net_probe.h"
#include "supervision/check_documents.h"
#include "supervision/check_pool.h"
#include "supervision/connection_manager.h"
#include "tunnel/port_reservation.h"
#include "tunnel/singbox_config.h"
#include "tunnel/tunnel_core.h"
#include "tunnel/xray_config.h"

namespace orvantix::server_tester {

namespace {

constexpr const char* kThreadName = "server-checks";
constexpr const char* kNativeCore = "checks-native";
// Recorded as `attempts` in every measured result.
constexpr int kProbesPerServer = 2;

using Cores = std::vector<std::unique_ptr<vpn_engine::TunnelCore>>;

}  // namespace

// The result follows from how many probes succeeded. For {120, 95} it is ms 95, available, passed
// 2, "Доступен"; for {95} it is passed 1, "Нестабилен"; for {} it has no ms, is not available,
// passed 0, "Нет ответа".
ServerResult measured_result(const std::vector<std::int64_t>& latencies) {
    ServerResult result;
    if (!latencies.empty()) {
        result.ms = *std::min_element(latencies.begin(), latencies.end());
    }
    result.available = !latencies.empty();
    result.passed = static_cast<int>(latencies.size());
    result.attempts = kProbesPerServer;
    result.detail = latencies.size() >= 2   ? "Доступен"
                    : latencies.size() == 1 ? "Нестабилен"
                                            : "Нет ответа";
    return result;
}

// Leaves ms, passed and attempts empty, so the page record has ms null and no passed or attempts.
ServerResult incompatible_result() {
    ServerResult result;
    result.detail = "Несовместимый сервер";
    return result;
}

ServerResult measure(int port, const std::string& password, const CancelEvent& cancel) {
    std::vector<std::int64_t> latencies;
    // The primary endpoint comes first, then the alternate. A cancel between the two returns a
    // result built from the first probe alone, which store then drops.
    for (const bool alternate : {false, true}) {
        if (cancel.is_set()) {
            break;
        }
        try {
            latencies.push_back(
                net_probe::https_probe(port, std::string(kChecksUser), password,
                                       {.timeout = kProbeTimeout, .alternate = alternate}));
        } catch (...) {
            // A failed probe of this server, whatever the cause.
        }
    }
    return measured_result(latencies);
}

// What the tester and its test thread share.
struct ServerTester::State {
    explicit State(TesterHooks h) : hooks(std::move(h)) {}

    void run(const std::vector<vless::VlessServer>& servers, const CancelEvent& cancel) noexcept;
    void run_steps(const std::vector<vless::VlessServer>& servers, const CancelEvent& cancel,
                   vpn_engine::PortReservation& ports, Cores& cores);
    void fail(const char* message) noexcept;
    void close_cores(Cores& cores) noexcept;
    void store(const std::string& key, ServerResult result, const CancelEvent* cancel);

    const TesterHooks hooks;
    std::mutex mutex;
    std::condition_variable thread_ended;
    // Guarded by `mutex`.
    CancelEventPtr cancel = std::make_shared<CancelEvent>();
    std::vector<std::string> keys;
    ServerResults results;
    std::string error;
    double finished = 0;
    bool alive = false;  // the test thread runs; set before it starts, cleared as its last act
    // Set by close and never cleared, so every later start returns at once.
    bool closed = false;
};

// Incompatible records pass a null event and are always stored. A measured result is dropped once
// its run's event is set.
void ServerTester::State::store(const std::string& key, ServerResult result,
                                const CancelEvent* cancel) {
    std::lock_guard lock(mutex);
    if (cancel == nullptr || !cancel->is_set()) {
        results[key] = std::move(result);
    }
}

void ServerTester::State::run(const std::vector<vless::VlessServer>& servers,
                              const CancelEvent& cancel) noexcept {
    // Declared before the cores, so that the ports are freed only after the cores are gone.
    vpn_engine::PortReservation ports;
    Cores cores;
    try {
        run_steps(servers, cancel, ports, cores);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("неизвестная ошибка");
    }
    close_cores(cores);
    ports.release();
    try {
        // The clock is read before the lock is taken, so a throwing hook leaves the mutex
        // untouched and `finished` unchanged.
        const double now = hooks.now();
        std::lock_guard lock(mutex);
        finished = now;
    } catch (...) {
        // Without a clock reading the last end stays; the repeat window then counts from it.
    }
}

void ServerTester::State::run_steps(const std::vector<vless::VlessServer>& servers,
                                    const CancelEvent& cancel, vpn_engine::PortReservation& ports,
                                    Cores& cores) {
    // Failing to find the interface throws before any core starts, and run turns that into the
    // run's error.
    const std::string interface_name = hooks.physical_interface().name;

    std::vector<TestEntry> xray_entries, native_entries, entries;
    std::vector<std::string> keys_of;  // of `entries`
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // The port is drawn before the compatibility check, and the tag comes from the position i.
        // A skipped server still takes a port, and later servers keep their own positions as tags.
        TestEntry entry{entry_tag(i), ports.take(hooks.free_local_port), servers[i]};
        try {
            check_testable(entry, interface_name);
        } catch (const InvalidValueError&) {
            store(connection_manager::server_key(entry.server), incompatible_result(), nullptr);
            continue;
        }
        (singbox_config::uses_xray(entry.server) ? xray_entries : native_entries).push_back(entry);
        keys_of.push_back(connection_manager::server_key(entry.server));
        entries.push_back(std::move(entry));
    }

    // One password serves the run: the inbounds of both cores and every probe use it.
    const std::string password = random::token_urlsafe(kPasswordBytes);
    if (!xray_entries.empty()) {
        const json::Json document = xray_config::build_xray_config(
            xray_entries, interface_name, std::string(kChecksUser), password);
        cores.push_back(hooks.start_core(hooks.xray_path(), document, std::string(kChecksUser)));
        // The core counts as ready by its first inbound's port. Only after this wait does the next
        // core start or probing begin.
        cores.back()->wait_port(xray_entries.front().port, cancel, kReadyTimeout);
    }
    if (!native_entries.empty()) {
        const json::Json document = build_native_document(native_entries, interface_name, password);
        cores.push_back(hooks.start_core(hooks.singbox_path(), document, kNativeCore));
        cores.back()->wait_port(native_entries.front().port, cancel, kReadyTimeout);
    }

    // Runs one task per testable server, at most kPoolThreads (6) at a time. Each result is stored
    // under its identity together with the run's event.
    measure_in_pool(
        entries.size(), kPoolThreads,
        [&](std::size_t i) { return measure(entries[i].port, password, cancel); },
        [&](std::size_t i, ServerResult result) { store(keys_of[i], std::move(result), &cancel); });
}

// The log gets the specific message, while `error` gets only the fixed kRunFailure text. Each step
// has its own guard, so a throwing log still leaves the error recorded.
void ServerTester::State::fail(const char* message) noexcept {
    try {
        hooks.log().warning("Проверка серверов: %s", message);
    } catch (...) {
        // Without a log the failure is still kept below.
    }
    try {
        std::lock_guard lock(mutex);
        error = kRunFailure;
    } catch (...) {
    }
}

void ServerTester::State::close_cores(Cores& cores) noexcept {
    std::string failures;
    // Every core is asked to close even after one fails. Two failures "a" and "b" are logged once
    // as "a; b".
    for (const auto& core : cores) {
        try {
            core->close();
        } catch (const std::exception& e) {
            failures += (failures.empty() ? "" : "; ") + std::string(e.what());
        } catch (...) {
            failures += (failures.empty() ? "" : "; ") + std::string("неизвестная ошибка");
        }
    }
    if (failures.empty()) {
        return;
    }
    try {
        hooks.log().warning("Проверка серверов: не удалось остановить движок: %s", failures);
    } catch (...) {
        // The cores have been dealt with all the same.
    }
}

ServerTester::ServerTester() : ServerTester(TesterHooks::system()) {}

ServerTester::ServerTester(TesterHooks hooks) : state_(std::make_shared<State>(std::move(hooks))) {}

// `alive` cannot change while the lock is held. A live thread is detached and keeps State alive
// through its own pointer. A finished thread has already cleared `alive`, so the join waits only
// for its final notify, which needs no lock.
ServerTester::~ServerTester() {
    std::lock_guard lock(state_->mutex);
    if (thread_.joinable()) {
        if (state_->alive) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

// Identities are computed before any check, so a failing server_key throws even when the call
// would otherwise do nothing.
void ServerTester::start(const std::vector<vless::VlessServer>& servers, bool force) {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> keys;
    keys.reserve(servers.size());
    for (const auto& server : servers) {
        keys.push_back(connection_manager::server_key(server));
    }
    if (state_->closed || state_->alive) {
        return;
    }
    // Suppose the last run ended at 100.0 with the same identities. A call at 130.0 does nothing
    // (30 < 60), and one at 170.0 starts a run.
    if (!force && keys == state_->keys && state_->hooks.now() - state_->finished < kRepeatWindow) {
        return;
    }
    state_->keys = std::move(keys);
    state_->results = {};
    state_->error.clear();
    auto cancel = std::make_shared<CancelEvent>();
    state_->cancel = cancel;
    if (thread_.joinable()) {
        // The last run's thread has done its last act under this lock: the join is immediate.
        thread_.join();
    }
    state_->alive = true;
    try {
        // The thread holds its own copies of the state pointer, the servers and the event.
        // Replacing state_->cancel or destroying the tester therefore does not touch the run.
        thread_ = std::thread([state = state_, servers, cancel]() noexcept {
            ::pthread_setname_np(::pthread_self(), kThreadName);
            state->run(servers, *cancel);
            {
                std::lock_guard end(state->mutex);
                state->alive = false;
            }
            state->thread_ended.notify_all();
        });
    } catch (...) {
        // Leaves `alive` false so a later start is not blocked; keys and results have already been
        // reset.
        state_->alive = false;
        throw;
    }
}

TesterSnapshot ServerTester::snapshot() {
    std::lock_guard lock(state_->mutex);
    // `checked` counts every stored record, including incompatible and merged ones.
    return {state_->alive, state_->results, state_->error, state_->results.size()};
}

void ServerTester::merge(const ServerResults& results) {
    std::lock_guard lock(state_->mutex);
    for (const auto& [key, result] : results) {
        // An identity already present keeps its position, and new ones are appended.
        state_->results[key] = result;
    }
}

void ServerTester::close() {
    CancelEventPtr cancel;
    bool has_thread = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        cancel = state_->cancel;
        has_thread = thread_.joinable();
    }
    cancel->set();
    if (!has_thread) {
        return;
    }
    std::unique_lock lock(state_->mutex);
    // If `alive` is still true after close_wait, the wait returns false and nothing is joined; the
    // destructor later detaches the thread.
    if (state_->thread_ended.wait_for(lock, state_->hooks.close_wait,
                                      [this] { return !state_->alive; }) &&
        thread_.joinable()) {
        thread_.join();
    }
}

void ServerTester::run_on_this_thread(const std::vector<vless::VlessServer>& servers,
                                      const CancelEvent& cancel) {
    // Shares State and its mutex with any thread run of this tester, but leaves `alive` alone and
    // skips start's reset.
    state_->run(servers, cancel);
}

double ServerTester::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

}  // namespace orvantix::server_tester
