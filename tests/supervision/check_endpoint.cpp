/*
 * A TLS test server that answers each probe request with 200 or 503, counts every exchange and
 * tracks how many run at once. It can hold an exchange in three ways: until a wanted peak is
 * reached, at a closed gate, or for a fixed delay. All state lives under one mutex. The single
 * condition variable `changed_` is notified on each arrival, gate hold, gate opening and close.
 * The responder runs on the server's connection threads, so the test thread's setters and waits
 * meet it only through that mutex.
 */
#include "check_endpoint.h"

#include <algorithm>

namespace orvantix::server_tester::testing {

using ::orvantix::testing::http_response;
using ::orvantix::testing::TlsExchange;

CheckEndpoint::CheckEndpoint() {
    // The lambda captures `this`, so `respond` can touch the fields from the server's threads.
    // That relies on `tls_` being declared last.
    tls_.set_responder([this](const TlsExchange& exchange) { return respond(exchange); });
}

CheckEndpoint::~CheckEndpoint() {
    {
        std::lock_guard lock(mutex_);
        // Setting `closing_` satisfies every wait predicate in `respond` (peak, gate and delay),
        // so no connection thread is still blocked when `tls_` is destroyed after this body.
        closing_ = true;
    }
    changed_.notify_all();
}

void CheckEndpoint::answer(bool primary, bool alternate) {
    std::lock_guard lock(mutex_);
    primary_ok_ = primary;
    alternate_ok_ = alternate;
}

void CheckEndpoint::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void CheckEndpoint::close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
}

void CheckEndpoint::open_gate() {
    {
        std::lock_guard lock(mutex_);
        gate_open_ = true;
    }
    changed_.notify_all();
}

void CheckEndpoint::hold_until_peak(int count) {
    std::lock_guard lock(mutex_);
    peak_wanted_ = count;
}

bool CheckEndpoint::wait_held(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // `wait_for` with a predicate returns its final value, so false means fewer than `count`
    // exchanges were held at the deadline.
    return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}

int CheckEndpoint::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

int CheckEndpoint::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::vector<std::string> CheckEndpoint::respond(const TlsExchange& exchange) {
    // Any request that does not begin with this request line counts as the alternate probe.
    const bool primary = exchange.request.starts_with("GET /cdn-cgi/trace ");
    bool ok = false;
    {
        std::unique_lock lock(mutex_);
        ++exchanges_;
        ++active_;
        // `peak_` only grows. The notify lets exchanges already waiting for `peak_wanted_`
        // re-check it.
        peak_ = std::max(peak_, active_);
        changed_.notify_all();
        if (peak_wanted_ > 0) {
            // This wait is bounded. On timeout the exchange simply carries on, so a smaller pool
            // only delays answers by 10 s.
            changed_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return closing_ || peak_ >= peak_wanted_; });
        }
        if (!gate_open_) {
            ++held_;
            changed_.notify_all();
            // This wait has no time limit: only `open_gate` or the destructor's `closing_` ends
            // it.
            changed_.wait(lock, [&] { return closing_ || gate_open_; });
            --held_;
        }
        if (delay_.count() > 0) {
            changed_.wait_for(lock, delay_, [&] { return closing_; });
        }
        --active_;
        // The flags are read after all waits, so an `answer` call made while an exchange is held
        // decides its reply.
        ok = primary ? primary_ok_ : alternate_ok_;
    }
    if (!ok) {
        return {http_response(503, "")};
    }
    return {http_response(200, primary ? "fl=1\nip=127.0.0.1\n" : R"({"Status":0,"Answer":[]})")};
}

}  // namespace orvantix::server_tester::testing
