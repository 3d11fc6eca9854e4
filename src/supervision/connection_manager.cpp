/*
 * Drives one VPN connection request at a time from a background worker thread. All mutable state
 * lives in a Shared object held by shared_ptr, which the worker thread also holds. connect and
 * disconnect replace or drop the current Request under the mutex, cancel the old one, reset the
 * published state and wake the worker. publish and auth_lost apply only when their request is
 * still the current one, so updates from a superseded request are ignored. snapshot copies the
 * state and derives the relative retry delay and the quality fields. close cancels, marks the
 * manager closed, then waits a bounded time for the worker before joining or detaching it.
 */
#include "supervision/connection_manager.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "probes/health_check.h"
#include "supervision/connection_manager_shared.h"

namespace orvantix::connection_manager {

namespace {

constexpr const char* kConnectingDetail = "Проверяем соединение…";
constexpr const char* kDisconnectingDetail = "Отключаем VPN…";
constexpr const char* kSessionEnded = "Сессия завершена. Войдите снова.";
constexpr const char* kCloseTimedOut = "Завершение соединения превысило время ожидания";

class SteadySupervisorClock : public SupervisorClock {
  public:
    // This is seconds since the steady clock's epoch, as a double, in the same units as the
    // state's retry_at that make_snapshot subtracts from it.
    double now() override {
        return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
    }
    bool wait(const CancelEvent& cancel, double seconds) override {
        return cancel.wait(std::chrono::duration<double>(seconds));
    }
};

// Missing health and clock options are filled with the real ones, so Shared never calls an empty
// function or a null clock.
ManagerOptions complete(ManagerOptions options) {
    if (!options.health) {
        options.health = [](probes::TunnelView& engine, const CancelEvent& cancel) {
            return net_probe::check_health(engine, cancel);
        };
    }
    if (!options.clock) {
        options.clock = std::make_shared<SteadySupervisorClock>();
    }
    return options;
}

// What connect and disconnect both reset: the old request's connection is gone either way.
void begin_phase(json::Json& state, const char* phase, bool desired, const char* detail) {
    state["phase"] = phase;
    state["connected"] = false;
    state["desired"] = desired;
    state["ms"] = nullptr;
    state["detail"] = detail;
    // retry_at 0 means no retry is pending; make_snapshot turns that into retry_in 0.
    state["retry_at"] = 0;
}

json::Json initial_state() {
    return json::Json{
        {"phase", "disconnected"},  {"connected", false}, {"desired", false}, {"ms", nullptr},
        {"active_server", nullptr}, {"detail", ""},       {"retry_in", 0}};
}

}  // namespace

// The options are completed in the initializer, before the worker thread or snapshot can read
// them.
ConnectionManager::Shared::Shared(std::shared_ptr<vpn_engine::Engine> engine, HeartbeatFn heartbeat,
                                  ManagerOptions options)
    : engine(std::move(engine)),
      heartbeat(std::move(heartbeat)),
      options(complete(std::move(options))),
      log(runtime_support::get_logger()),
      state(initial_state()) {}

void ConnectionManager::Shared::publish(const RequestPtr& request, const json::Json& changes) {
    std::lock_guard lock(mutex);
    // Requests are compared by pointer. If connect has replaced request A with B, A's late updates
    // stop here.
    if (request == nullptr || request != this->request) {
        return;
    }
    // Only the keys present in changes are overwritten; the rest of the state stays.
    for (const auto& [key, value] : changes.items()) {
        state[key] = value;
    }
}

void ConnectionManager::Shared::auth_lost(const RequestPtr& request) {
    std::lock_guard lock(mutex);
    if (request == nullptr || request != this->request) {
        return;
    }
    // The request is cancelled and cleared under the same lock that compares it, so no newer
    // request can be hit by mistake.
    request->cancel->set();
    this->request = nullptr;
    state["phase"] = "disconnected";
    state["desired"] = false;
    state["connected"] = false;
    state["detail"] = kSessionEnded;
    state["ms"] = nullptr;
    state["active_server"] = nullptr;
}

// The caller must hold mutex. Both disconnect and close come through here.
void ConnectionManager::Shared::drop_request_locked() {
    if (request != nullptr) {
        request->cancel->set();
    }
    request = nullptr;
    begin_phase(state, "disconnecting", false, kDisconnectingDetail);
}

ConnectionManager::ConnectionManager(std::shared_ptr<vpn_engine::Engine> engine,
                                     HeartbeatFn heartbeat, ManagerOptions options)
    : shared_(
          std::make_shared<Shared>(std::move(engine), std::move(heartbeat), std::move(options))) {
    // The thread owns its own copy of shared_, so Shared stays alive after a detach in close.
    worker_ = std::thread([shared = shared_] {
        ::pthread_setname_np(::pthread_self(), "vpn-lifecycle");
        shared->work();
    });
}

ConnectionManager::~ConnectionManager() {
    // After close has joined or detached the worker, it is no longer joinable, so close is not run
    // twice.
    if (worker_.joinable()) {
        close();
    }
}

void ConnectionManager::connect(const vless::VlessServer& server, bool bypass,
                                std::vector<vless::VlessServer> candidates, std::string region) {
    auto request = std::make_shared<Request>();
    request->server = server;
    request->bypass = bypass;
    request->candidates = std::move(candidates);
    request->region = std::move(region);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) {
            // After close, a connect is ignored, and no request appears for the ended worker.
            return;
        }
        if (shared_->request != nullptr) {
            // The previous request is cancelled before it is replaced, so its work stops and its
            // publish calls are dropped.
            shared_->request->cancel->set();
        }
        shared_->request = std::move(request);
        begin_phase(shared_->state, "connecting", true, kConnectingDetail);
    }
    shared_->wake.notify_all();
}

void ConnectionManager::disconnect() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->drop_request_locked();
    }
    shared_->wake.notify_all();
}

json::Json ConnectionManager::snapshot() {
    // The time is read before the lock is taken, so the clock is never called while the mutex is
    // held.
    const double now = shared_->options.clock->now();
    std::lock_guard lock(shared_->mutex);
    return detail::make_snapshot(shared_->state, now);
}

void ConnectionManager::close() {
    {
        // One hold: a connect between the cancel and the flag would start a request that
        // nobody cancels.
        std::lock_guard lock(shared_->mutex);
        shared_->drop_request_locked();
        shared_->closed = true;
    }
    shared_->wake.notify_all();
    if (!worker_.joinable()) {
        return;
    }
    bool done;
    {
        std::unique_lock lock(shared_->done_mutex);
        // With the predicate, wait_for returns whether done became true within close_timeout
        // seconds.
        done = shared_->done_cv.wait_for(
            lock, std::chrono::duration<double>(shared_->options.close_timeout),
            [this] { return shared_->done; });
    }
    if (done) {
        worker_.join();
    } else {
        // The thread keeps its own reference to everything it uses.
        worker_.detach();
        shared_->log.error(kCloseTimedOut);
    }
}

namespace detail {

json::Json make_snapshot(const json::Json& state, double now) {
    json::Json copy = state;
    double retry_at = 0;
    // The absolute retry_at is removed and replaced by a relative retry_in. A retry time already
    // past gives a negative difference, which max clamps to 0.
    if (const auto it = copy.find("retry_at"); it != copy.end()) {
        retry_at = it->get<double>();
        copy.erase(it);
    }
    copy["retry_in"] =
        retry_at != 0 ? std::max<std::int64_t>(0, round_half_even(retry_at - now)) : 0;
    // While not connected, the quality fields are reset; the degraded phase reports "unavailable"
    // and every other phase reports "unknown".
    if (!copy.value("connected", false)) {
        copy["quality"] = copy.value("phase", "") == "degraded" ? "unavailable" : "unknown";
        copy["typical_ms"] = nullptr;
        copy["peak_ms"] = nullptr;
        copy["quality_samples"] = 0;
        copy["probe"] = json::Json::object();
    }
    return copy;
}

}  // namespace detail

}  // namespace orvantix::connection_manager
