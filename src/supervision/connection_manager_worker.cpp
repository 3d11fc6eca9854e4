// The worker thread "vpn-lifecycle": serves one request at a time, from the first heartbeat
// through every attempt (engine start, health loop, back-off) until the request is cancelled or
// ends.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "foundation/split_tunnel.h"
#include "probes/connection_quality.h"
#include "supervision/connection_manager_shared.h"
#include "tunnel/builtin_settings.h"

namespace orvantix::connection_manager {

namespace {

// The idle worker re-checks `closed` and `request` at least this often, even if no notify arrives.
constexpr auto kIdleWait = std::chrono::milliseconds(500);
// While the verdict stays the same, the quality line is logged at most once per this many seconds.
constexpr double kQualityLogRepeat = 60;
// Seconds of healthy checks since the engine start or the last bad check, after which failures_
// goes back to 0. Back-off and resolver choice then start over.
constexpr double kFailureReset = 30;
// Pause between servers within one pass of a region. kPassDelay is the pause after a full pass.
constexpr double kRotationDelay = 0.2;
constexpr double kPassDelay = 30;
// Single-server back-off is 2^failures seconds, capped. Failures 1, 2, 3 and 4 give 2, 4, 8 and 16
// s. Five or more give 30, since 2^5 = 32 exceeds the cap. All of these are then multiplied by
// retry_scale.
constexpr double kBackoffCap = 30;
constexpr int kBackoffExponentCap = 5;
// Failed checks in a row that end an attempt, except for a region server that has not yet passed
// once.
constexpr int kFailedChecksLimit = 3;
// The failure message is cut to this length by text::cp_left before it becomes the detail.
constexpr std::size_t kDetailLength = 180;

constexpr const char* kConnectingDetail = "Проверяем соединение…";
constexpr const char* kRecheckSuffix = ". Проверяем повторно…";
constexpr const char* kStartFailed = "Не удалось запустить VPN. Проверьте журнал приложения.";
constexpr const char* kNoServersLeft = "В выбранном регионе больше нет серверов";

// A JSON value as the log shows it: texts bare, null as None.
std::string plain(const json::Json& value) {
    if (value.is_null()) {
        return "None";
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return json::dump(value);
}

std::string plain(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "None";
}

// Ends the run: the request was cancelled, or its sign-in is gone.
struct RunEnded {};

// One run of one request.
class Run {
  public:
    // cancel_ refers to the event inside the request. request_ keeps that request alive, so the
    // reference stays valid for the whole run.
    Run(ConnectionManager::Shared& shared, RequestPtr request)
        : s_(shared), request_(std::move(request)), cancel_(*request_->cancel) {}

    // The first heartbeat comes before any engine work; a false answer ends the request through
    // auth_lost. prepare runs only for a region. An empty list throws outside attempt_or_back_off,
    // so work's catch-all publishes the error phase and drops the request.
    void operator()() {
        if (!s_.heartbeat(true)) {
            s_.auth_lost(request_);
            return;
        }
        last_heartbeat_ = now();
        candidates_ = request_->candidates.empty()
                          ? std::vector<vless::VlessServer>{request_->server}
                          : request_->candidates;
        if (!request_->region.empty() && s_.options.prepare) {
            candidates_ = s_.options.prepare(candidates_, request_->cancel, request_->region);
        }
        // prepare returns early once cancelled, possibly with fewer servers. Checking cancel first
        // keeps a cancelled request from being reported as an empty region.
        if (cancel_.is_set()) {
            return;
        }
        if (candidates_.empty()) {
            throw InvalidValueError(kNoServersLeft);
        }
        try {
            while (!cancel_.is_set()) {
                attempt_or_back_off();
            }
        } catch (const RunEnded&) {
        }
    }

  private:
    double now() { return s_.options.clock->now(); }

    void publish(json::Json changes) { s_.publish(request_, changes); }

    // A heartbeat marked connected when the interval has passed; a false answer ends the run.
    void heartbeat_when_due() {
        // last_heartbeat_ is set after each answered heartbeat, so the interval counts from the
        // last answer.
        if (now() - last_heartbeat_ < s_.options.heartbeat_interval) {
            return;
        }
        if (!s_.heartbeat(true)) {
            s_.auth_lost(request_);
            throw RunEnded{};
        }
        last_heartbeat_ = now();
    }

    // Only these error types lead to back-off and another attempt. RunEnded reaches operator() and
    // ends the run quietly. Any other exception reaches work's catch-all and ends the request.
    void attempt_or_back_off() {
        try {
            attempt();
        } catch (const InterruptedError& e) {
            // Only a cancelled request ends quietly; any other interruption would otherwise
            // re-run the request at once, over and over.
            fail_attempt(e.what());
        } catch (const OsError& e) {
            fail_attempt(e.what());
        } catch (const RuntimeFailure& e) {
            fail_attempt(e.what());
        } catch (const InvalidValueError& e) {
            fail_attempt(e.what());
        }
    }

    void attempt() {
        heartbeat_when_due();
        if (cancel_.is_set()) {
            throw RunEnded{};
        }
        const split_tunnel::BypassLists lists = split_tunnel::bypass_lists(request_->bypass);
        // retry_at 0 clears the countdown of the previous failure.
        publish({{"phase", failures_ == 0 ? "connecting" : "reconnecting"},
                 {"detail", kConnectingDetail},
                 {"retry_at", 0}});
        const std::size_t n = candidates_.size();
        // position_ only grows, and the modulo wraps it. With n = 3 and position_ 4, index 1 is
        // tried and shown as candidate 2 of 3. The empty check in operator() keeps n above 0.
        const vless::VlessServer& current = candidates_[position_ % n];
        const std::string key = server_key(current);
        publish({{"active_server", key},
                 {"region", request_->region},
                 {"candidate", static_cast<std::int64_t>(position_ % n + 1)},
                 {"candidates", static_cast<std::int64_t>(n)}});

        vpn_engine::StartOptions start;
        start.cancel = request_->cancel;
        // The resolver alternates by failure count: even counts use the primary, odd counts the
        // alternate.
        start.dns_server = std::string(failures_ % 2 == 0 ? tunnel_builtin::PRIMARY_RESOLVER_V4
                                                          : tunnel_builtin::ALTERNATE_RESOLVER_V4);
        s_.engine->start(current, lists, start);

        // Quality history, log throttling and the failure count start fresh with each engine
        // start.
        connection_quality::ConnectionQuality quality;
        std::optional<std::string> logged_verdict;
        double last_log = 0;
        int unhealthy = 0;
        bool established = false;
        double good_since = now();
        while (!cancel_.is_set()) {
            const net_probe::Health result = s_.options.health(*s_.engine, cancel_);
            // A check cut short by cancellation has no meaningful result, so it is dropped before
            // recording.
            if (cancel_.is_set()) {
                throw RunEnded{};
            }
            json::Json metrics = quality.record(result);
            const double t = now();
            const std::string verdict = metrics["quality"].get<std::string>();
            // An empty logged_verdict never equals a verdict, so the first result of each attempt
            // is always logged.
            if (verdict != logged_verdict || t - last_log >= kQualityLogRepeat) {
                s_.log.info("Качество VPN: %s; HTTPS=%s мс; обычно=%s мс; проверка=%s", verdict,
                            plain(result.ms), plain(metrics["typical_ms"]),
                            json::dump(result.probe.value_or(json::Json::object())));
                logged_verdict = verdict;
                last_log = t;
            }
            if (result.ok) {
                unhealthy = 0;
                if (now() - good_since >= kFailureReset) {
                    failures_ = 0;
                }
                // on_success runs once per attempt, at the first passing check.
                if (!established && s_.options.on_success) {
                    s_.options.on_success(request_->region, current);
                }
                established = true;
                json::Json changes{{"phase", "connected"},
                                   {"connected", true},
                                   {"ms", result.ms ? json::Json(*result.ms) : json::Json()},
                                   {"active_server", key},
                                   {"detail", ""},
                                   {"retry_at", 0}};
                // The quality metrics are merged last, so any key they share with the fields above
                // takes the metric's value.
                for (auto& [name, value] : metrics.items()) {
                    changes[name] = std::move(value);
                }
                publish(std::move(changes));
            } else {
                ++unhealthy;
                good_since = now();
                publish({{"phase", "degraded"},
                         {"connected", false},
                         {"ms", nullptr},
                         {"detail", result.reason + kRecheckSuffix}});
                // A region server that has never passed gets one failed check before the rotation
                // moves on. Otherwise three in a row are needed. An engine that has stopped ends
                // the attempt at once.
                const int limit =
                    !request_->region.empty() && !established ? 1 : kFailedChecksLimit;
                if (unhealthy >= limit || !s_.engine->is_running()) {
                    throw OsError(result.reason);
                }
            }
            heartbeat_when_due();
            s_.options.clock->wait(cancel_, s_.options.interval);
        }
        throw RunEnded{};
    }

    void fail_attempt(const std::string& message) {
        // A cancelled request ends without a log line, engine stop, publish or wait. work stops
        // the engine afterwards.
        if (cancel_.is_set()) {
            throw RunEnded{};
        }
        s_.log.warning("Соединение прервано: %s", message);
        ++failures_;
        s_.engine->stop();
        ++position_;
        const std::size_t n = candidates_.size();
        double delay;
        // With several region servers, the run rotates instead of backing off. With n = 3, the
        // first two failures wait 0.2 s each. The third wraps position_ to 0 and waits 30 s before
        // the pass starts again.
        if (!request_->region.empty() && n > 1) {
            delay = position_ % n == 0 ? kPassDelay : kRotationDelay;
        } else {
            delay = std::min(kBackoffCap, std::pow(2.0, std::min(failures_, kBackoffExponentCap)));
        }
        delay *= s_.options.retry_scale;
        publish({{"phase", "reconnecting"},
                 {"connected", false},
                 {"ms", nullptr},
                 {"active_server", nullptr},
                 {"detail", text::cp_left(message, kDetailLength)},
                 {"retry_at", now() + delay}});
        s_.options.clock->wait(cancel_, delay);
    }

    ConnectionManager::Shared& s_;
    const RequestPtr request_;
    const CancelEvent& cancel_;
    int failures_ = 0;
    double last_heartbeat_ = 0;
    std::vector<vless::VlessServer> candidates_;
    std::size_t position_ = 0;
};

}  // namespace

// Every check of closed and request happens under the lock. The lock is released before Run, so
// connect and disconnect can replace the request while the run is going on.
void ConnectionManager::Shared::work() noexcept {
    for (;;) {
        RequestPtr current;
        {
            std::unique_lock lock(mutex);
            if (closed) {
                break;
            }
            current = request;
            if (current == nullptr) {
                // A disconnect leaves "disconnecting" behind. It becomes "disconnected" here, once
                // no request is current.
                if (state["phase"] == "disconnecting") {
                    state["phase"] = "disconnected";
                    state["detail"] = "";
                    state["active_server"] = nullptr;
                }
                wake.wait_for(lock, kIdleWait);
                continue;
            }
        }
        try {
            Run(*this, current)();
        } catch (...) {
            log.exception("Ошибка управления соединением");
            publish(current, {{"phase", "error"},
                              {"connected", false},
                              {"desired", false},
                              {"detail", kStartFailed}});
            std::lock_guard lock(mutex);
            if (request == current) {
                request = nullptr;
            }
        }
        // The engine's stop never throws (its own failures are logged by it).
        engine->stop();
        // Sent for every ended run, but publish applies it only while `current` is still the
        // request.
        publish(current, {{"active_server", nullptr}, {"connected", false}});
        bool idle;
        {
            std::lock_guard lock(mutex);
            idle = request == nullptr;
        }
        // "Disconnected" is reported only when no newer request took over. Heartbeat exceptions
        // are logged and swallowed so work stays noexcept.
        if (idle) {
            try {
                heartbeat(false);
            } catch (...) {
                log.exception("Не удалось сообщить сервису об отключении VPN");
            }
        }
    }
    // The engine is stopped again on leaving the loop. done is set only after that, so close's
    // timed wait sees the worker's end.
    engine->stop();
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_cv.notify_all();
}

}  // namespace orvantix::connection_manager
