// A check endpoint for the server tester's probes: a TLS server with the test PKI that answers
// the primary probe ("/cdn-cgi/trace") and the alternate one ("/resolve?...") as told, counts the
// exchanges that run at once, and can hold them at a gate or answer after a fixed delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/net/tls_server.h"

namespace orvantix::server_tester::testing {

class CheckEndpoint {
  public:
    CheckEndpoint();
    // Opens the gate first, so that no exchange is left waiting.
    ~CheckEndpoint();
    CheckEndpoint(const CheckEndpoint&) = delete;
    CheckEndpoint& operator=(const CheckEndpoint&) = delete;

    int port() const { return tls_.port(); }

    // Whether each probe gets its 200 with the marker (else 503).
    void answer(bool primary, bool alternate);
    // Every exchange waits this long before it is answered.
    void set_delay(std::chrono::milliseconds delay);
    // Exchanges wait at the gate while it is closed.
    void close_gate();
    void open_gate();
    // Each exchange waits until `count` run at once (at most 10 s), so that a pool of that size
    // shows as that peak.
    void hold_until_peak(int count);

    // Waits until `count` exchanges wait at the gate; false after `limit`.
    bool wait_held(int count, std::chrono::seconds limit = std::chrono::seconds(20));

    int exchanges() const;
    int peak() const;

  private:
    std::vector<std::string> respond(const ::orvantix::testing::TlsExchange& exchange);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool primary_ok_ = true;
    bool alternate_ok_ = true;
    std::chrono::milliseconds delay_{0};
    bool gate_open_ = true;
    bool closing_ = false;
    int peak_wanted_ = 0;
    int active_ = 0;
    int held_ = 0;
    int peak_ = 0;
    int exchanges_ = 0;
    // Last: its connection threads end before the state above goes.
    ::orvantix::testing::TlsServer tls_;
};

}  // namespace orvantix::server_tester::testing
