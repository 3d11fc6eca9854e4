/*
 * Tests ipv6_supported, which runs one HTTPS probe per endpoint through the SOCKS5 proxy, each
 * aimed at that endpoint's IPv6 address, and answers true only when both succeed. The Ipv6Check
 * fixture routes each IPv6 address to its own TlsServer, whose responder gives a body that
 * satisfies either endpoint, behind a proxy that requires a user and password. The Ipv6CheckProbes
 * tests call detail::ipv6_supported_with with a stub probe instead. They check that the probes
 * overlap, which options each one gets, and which exceptions become false or propagate.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "probes/builtin_settings.h"
#include "probes/net_probe.h"
#include "support/net/socks5_server.h"
#include "support/net/tls_server.h"

namespace orvantix::net_probe {
namespace {

using testing::http_response;
using testing::Socks5Server;
using testing::TlsServer;

const std::string kPrimaryV6(probes::kPrimaryResolverV6);
const std::string kAlternateV6(probes::kAlternateResolverV6);

// Each IPv6 target leads to its own TLS server, which answers for both endpoints.
class Ipv6Check : public ::testing::Test {
  protected:
    // The proxy requires this user and password; check passes the same pair.
    Ipv6Check() : proxy(Socks5Server::Credentials{"orvantix", "pw"}) {
        for (TlsServer* s : {&primary, &alternate}) {
            // The responder runs for each exchange; the body carries both endpoints' markers.
            s->set_responder([](const testing::TlsExchange&) {
                return std::vector<std::string>{http_response(200, "ip=::1\n\"Status\":0")};
            });
        }
        proxy.map(kPrimaryV6, 443, "127.0.0.1", primary.port());
        proxy.map(kAlternateV6, 443, "127.0.0.1", alternate.port());
    }
    // A null cancel means the check cannot be cancelled.
    bool check(const CancelEvent* cancel = nullptr, double timeout = 5) {
        return ipv6_supported(proxy.port(), "orvantix", "pw", cancel, timeout);
    }

    TlsServer primary;
    TlsServer alternate;
    Socks5Server proxy;
};

TEST_F(Ipv6Check, BothEndpointsAnswerOverIpv6) {
    EXPECT_TRUE(check());
    // Exactly two connections, both using the SOCKS5 IPv6 address type.
    const auto seen = proxy.connections();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& c : seen) {
        EXPECT_EQ(c.atyp, 4);
    }
    ASSERT_EQ(primary.exchanges().size(), 1u);
    ASSERT_EQ(alternate.exchanges().size(), 1u);
    // The names stay those of the IPv4 endpoints.
    EXPECT_EQ(
        primary.exchanges()[0].request.rfind("GET /cdn-cgi/trace HTTP/1.1\r\nHost: 1.1.1.1\r\n", 0),
        0u);
    // rfind with position 0 returning 0 means the request starts with this prefix.
    EXPECT_EQ(
        alternate.exchanges()[0].request.rfind("GET /resolve?name=example.com&type=A HTTP/1.1\r\n"
                                               "Host: 8.8.8.8\r\n",
                                               0),
        0u);
}

TEST_F(Ipv6Check, CancelledBeforeTheStartOpensNothing) {
    CancelEvent cancel;
    // Set before the call: the check returns false without opening any connection.
    cancel.set();
    EXPECT_FALSE(check(&cancel));
    EXPECT_TRUE(proxy.connections().empty());
}

TEST_F(Ipv6Check, OneRefusedTargetAnswersNoWhileTheOtherStillRuns) {
    // The refused primary makes the answer false, yet the alternate probe still completes its
    // exchange.
    proxy.refuse(kPrimaryV6, 443, 5);
    EXPECT_FALSE(check());
    EXPECT_EQ(primary.exchanges().size(), 0u);
    EXPECT_EQ(alternate.exchanges().size(), 1u);
}

TEST_F(Ipv6Check, CancelDuringTheProbesAnswersNo) {
    CancelEvent cancel;
    // The event is set from inside the primary's exchange, so cancellation arrives mid-probe. That
    // exchange still completes, but the check answers false.
    primary.set_responder([&](const testing::TlsExchange&) {
        cancel.set();
        return std::vector<std::string>{http_response(200, "ip=::1")};
    });
    EXPECT_FALSE(check(&cancel));
    EXPECT_EQ(primary.exchanges().size(), 1u);
}

TEST_F(Ipv6Check, OneStalledProbeAnswersNo) {
    // The stalled probe's time-out ends the check long before the stalled answer would come.
    alternate.set_response_delay(60);
    const auto start = SteadyClock::now();
    // With a 3 s timeout, the 60 s stall must end the check within 30 s, while the primary
    // completes normally.
    EXPECT_FALSE(check(nullptr, 3));
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - start).count(), 30.0);
    EXPECT_EQ(primary.exchanges().size(), 1u);
}

TEST(Ipv6CheckProbes, RunAtTheSameTimeWithTheirEndpoints) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::pair<bool, std::string>> calls;
    // The stub records its options, then waits until both probes have started. If the two did not
    // overlap, one would wait 5 s and throw, and the check would not return true.
    const auto probe = [&](int port, const std::string& user, const std::string& pass,
                           const HttpsProbeOptions& o) -> std::int64_t {
        EXPECT_EQ(port, 1080);
        EXPECT_EQ(user, "u");
        EXPECT_EQ(pass, "p");
        EXPECT_EQ(o.timeout, 5.0);
        std::unique_lock lock(m);
        // A probe given no address records it as "".
        calls.emplace_back(o.alternate, o.address.value_or(""));
        ++started;
        cv.notify_all();
        // Answers only once the other probe has started as well.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return started == 2; })) {
            throw TimeoutError("the probes did not run at once");
        }
        return 10;
    };
    EXPECT_TRUE(detail::ipv6_supported_with(probe, 1080, "u", "p", nullptr, 5));
    // Sorted because the start order is not fixed; false orders before true.
    std::sort(calls.begin(), calls.end());
    const std::vector<std::pair<bool, std::string>> expected = {{false, kPrimaryV6},
                                                                {true, kAlternateV6}};
    EXPECT_EQ(calls, expected);
}

TEST(Ipv6CheckProbes, ProbeFailuresAnswerNoOtherFailuresPassUpAfterBothEnded) {
    struct Case {
        const char* name;
        std::function<void()> first;
        bool passes_up;
    };
    // The first probe's OsError, InvalidValueError or HttpProtocolError yields false.
    // InterruptedError and a plain runtime_error propagate. In every case the second probe must
    // have finished first.
    const Case cases[] = {
        {"os error", [] { throw OsError("x"); }, false},
        {"invalid value", [] { throw InvalidValueError("x"); }, false},
        {"http protocol", [] { throw HttpProtocolError("x"); }, false},
        {"interrupted", [] { throw InterruptedError(); }, true},
        {"runtime", [] { throw std::runtime_error("x"); }, true},
    };
    for (const Case& c : cases) {
        // Reset for each case; atomic because the stub writes it from a probe thread.
        std::atomic<bool> second_done{false};
        const auto probe = [&](int, const std::string&, const std::string&,
                               const HttpsProbeOptions& o) -> std::int64_t {
            if (!o.alternate) {
                c.first();
            }
            // The delay makes a call that returned as soon as the first probe failed leave
            // second_done false.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            second_done = true;
            return 1;
        };
        if (c.passes_up) {
            EXPECT_ANY_THROW(detail::ipv6_supported_with(probe, 1, "", "", nullptr, 5)) << c.name;
        } else {
            EXPECT_FALSE(detail::ipv6_supported_with(probe, 1, "", "", nullptr, 5)) << c.name;
        }
        EXPECT_TRUE(second_done) << c.name;
    }
}

TEST(Ipv6CheckProbes, FirstProbesFailureWinsWhenBothFail) {
    // The alternate throws at once, and the primary throws 50 ms later. The caught error is
    // "first", so the primary's failure wins regardless of timing. A logic_error escaping would
    // not match the catch and would fail the test.
    const auto probe = [](int, const std::string&, const std::string&,
                          const HttpsProbeOptions& o) -> std::int64_t {
        if (o.alternate) {
            throw std::logic_error("second");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        throw std::runtime_error("first");
    };
    try {
        detail::ipv6_supported_with(probe, 1, "", "", nullptr, 5);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

}  // namespace
}  // namespace orvantix::net_probe
