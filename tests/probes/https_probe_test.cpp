/*
 * Tests https_probe, which reaches a check endpoint through a SOCKS5 proxy, completes a TLS
 * handshake, sends one HTTP/1.1 GET and returns the elapsed milliseconds or throws. The HttpsProbe
 * fixture maps every resolver address on port 443 through the Socks5Server to a single local
 * TlsServer, so the proxy's connection log and the server's exchange log show exactly what the
 * probe sent. Each test first sets canned records or delays with respond and the set_*_delay
 * calls, then calls probe; failure turns an OsError into its message. Two derived fixtures change
 * the server's certificate identity to show that verification fails before any request is sent.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "net/net_errors.h"
#include "probes/builtin_settings.h"
#include "probes/net_probe.h"
#include "support/net/socks5_server.h"
#include "support/net/tls_server.h"

namespace orvantix::net_probe {
namespace {

using testing::Framing;
using testing::http_response;
using testing::Socks5Server;
using testing::TlsIdentity;
using testing::TlsServer;

// Copied into std::string so they compare directly with the string fields of the proxy's
// connection log.
const std::string kPrimary(probes::kPrimaryResolverV4);
const std::string kAlternate(probes::kAlternateResolverV4);
const std::string kPrimaryV6(probes::kPrimaryResolverV6);

// Wall time from a steady clock, used to put an upper bound on what the probe reports or how long
// a failure takes.
double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The check endpoints reach the local TLS server through the SOCKS5 fixture; nothing else does.
class HttpsProbe : public ::testing::Test {
  protected:
    // All four resolver addresses go to the same local port, so whichever endpoint or address
    // family the probe targets, it lands on tls. The derived fixtures pass the wrong or untrusted
    // identity.
    explicit HttpsProbe(TlsIdentity identity = TlsIdentity::server) : tls(identity) {
        for (const std::string_view host :
             {probes::kPrimaryResolverV4, probes::kAlternateResolverV4, probes::kPrimaryResolverV6,
              probes::kAlternateResolverV6}) {
            proxy.map(std::string(host), 443, "127.0.0.1", tls.port());
        }
    }
    std::int64_t probe(const HttpsProbeOptions& options = {}) {
        // Empty user and password: this proxy is built without credentials.
        return https_probe(proxy.port(), "", "", options);
    }
    // The OsError message of a failing probe.
    std::string failure(const HttpsProbeOptions& options = {}) {
        // Exceptions that are not OsError propagate and fail the test. A probe that succeeds
        // yields the sentinel text, so EXPECT_EQ shows a readable mismatch.
        try {
            probe(options);
        } catch (const OsError& e) {
            return e.what();
        }
        return "no OsError";
    }

    // tls is declared before proxy, so it is constructed first and destroyed last.
    TlsServer tls;
    Socks5Server proxy;
};

TEST_F(HttpsProbe, PrimaryEndpoint) {
    EXPECT_GE(probe(), 1);
    ASSERT_EQ(tls.exchanges().size(), 1u);
    // The request bytes are fixed: path, Host set to the endpoint's address, and Connection:
    // close. With no respond call, the server's default answer must pass the primary check.
    EXPECT_EQ(tls.exchanges()[0].request,
              "GET /cdn-cgi/trace HTTP/1.1\r\nHost: 1.1.1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(tls.exchanges()[0].sni, "");  // an address is never sent as SNI
    // The SOCKS5 target is the endpoint address itself, on port 443.
    EXPECT_EQ(proxy.connections()[0].host, kPrimary);
    EXPECT_EQ(proxy.connections()[0].port, 443);
}

TEST_F(HttpsProbe, AlternateEndpoint) {
    // The alternate endpoint expects a JSON body; this one carries "Status":0.
    tls.respond({http_response(200, R"({"Status":0,"Answer":[]})")});
    EXPECT_GE(probe({.alternate = true}), 1);
    EXPECT_EQ(tls.exchanges()[0].request,
              "GET /resolve?name=example.com&type=A HTTP/1.1\r\nHost: 8.8.8.8\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(proxy.connections()[0].host, kAlternate);
    // The primary marker alone does not do for the alternate endpoint.
    tls.respond({http_response(200, "ip=1.2.3.4")});
    EXPECT_EQ(failure({.alternate = true}), "Неверный ответ проверочного сайта");
}

TEST_F(HttpsProbe, AddressReplacesOnlyTheProxyTarget) {
    // The address option changes only the SOCKS5 target. Atyp 4 is the SOCKS5 address type for
    // IPv6. The SNI and Host header stay those of the endpoint.
    EXPECT_GE(probe({.address = kPrimaryV6}), 1);
    EXPECT_EQ(proxy.connections()[0].atyp, 4);
    EXPECT_EQ(proxy.connections()[0].host, kPrimaryV6);
    EXPECT_EQ(tls.exchanges()[0].sni, "");
    EXPECT_NE(tls.exchanges()[0].request.find("Host: 1.1.1.1\r\n"), std::string::npos);

    EXPECT_GE(probe({.address = ""}), 1);  // empty: as if none
    EXPECT_EQ(proxy.connections()[1].host, kPrimary);

    // The certificate names the endpoints but not this target: the TLS name must stay the
    // endpoint's address, for both endpoints.
    const std::string elsewhere = "2001:db8::5";
    // elsewhere is routed to the same server, so only the TLS name check could make these probes
    // fail.
    proxy.map(elsewhere, 443, "127.0.0.1", tls.port());
    // One body holds both markers, so a single canned answer passes both endpoints.
    tls.respond({http_response(200, "ip=::1\n\"Status\":0")});
    EXPECT_GE(probe({.address = elsewhere}), 1);
    EXPECT_GE(probe({.alternate = true, .address = elsewhere}), 1);
    // Index 3 is the fourth connection: two earlier probes in this test made indices 0 and 1.
    EXPECT_EQ(proxy.connections()[3].host, elsewhere);
}

TEST_F(HttpsProbe, LatencyCoversTheWholeExchange) {
    // The 0.25 s response delay must appear in the result, and the result may not exceed the wall
    // time the test measured, plus 1 ms for rounding.
    tls.set_response_delay(0.25);
    const auto start = SteadyClock::now();
    const std::int64_t ms = probe();
    EXPECT_GE(ms, 250);
    EXPECT_LE(ms, static_cast<std::int64_t>(seconds_since(start) * 1000) + 1);
}

TEST_F(HttpsProbe, BodyFramings) {
    const std::string body = "fl=1\nip=127.0.0.1\nts=1\n";
    // Each case must find the lowercase marker however the body is framed or split across TLS
    // records. In the split cases, a Content-Length of 6 covers "i" plus "p=1.2", and a head with
    // no length is read until close. In the last case, 8189 bytes plus "ip=" end exactly at byte
    // 8192.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"content length", {http_response(200, body)}},
        {"chunked", {http_response(200, body, Framing::chunked)}},
        {"until close", {http_response(200, body, Framing::until_close)}},
        {"marker split across records", {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ni", "p=1.2"}},
        {"head split across records", {"HTTP/1.1 2", "00 OK\r\n", "\r\nip=", "x"}},
        {"marker at the limit", {http_response(200, std::string(8189, 'x') + "ip=")}},
    };
    for (const auto& [name, records] : cases) {
        tls.respond(records);
        EXPECT_NO_THROW(probe()) << name;
    }
}

TEST_F(HttpsProbe, WrongAnswersFailWithTheirMessages) {
    const std::string none = "Проверочный сайт не ответил";
    const std::string wrong = "Неверный ответ проверочного сайта";
    // A non-200 status or an empty body gives none. A 200 body without "ip=" in its first 8192
    // bytes gives wrong. For example, 8190 bytes plus "ip=" end at 8193, and a marker in a second
    // record after 8192 bytes also falls past the limit.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{http_response(204, "")}, none},
        {{http_response(200, "")}, none},
        {{http_response(200, "", Framing::chunked)}, none},
        {{http_response(404, "ip=1")}, none},
        {{http_response(301, "ip=1")}, none},
        {{http_response(200, "hello")}, wrong},
        {{http_response(200, "IP=1")}, wrong},
        {{http_response(200, std::string(8190, 'x') + "ip=")}, wrong},  // beyond 8192 bytes
        {{http_response(200, std::string(8192, 'x')), "ip="}, wrong},
    };
    for (const auto& [records, message] : cases) {
        tls.respond(records);
        // Each failing case is labelled by the first 40 characters of its first record.
        EXPECT_EQ(failure(), message) << records[0].substr(0, 40);
    }
}

TEST_F(HttpsProbe, BrokenHttpIsAProtocolErrorAndSilenceARemoteDisconnect) {
    // An HTTP/2 status line and the non-hex chunk size "zz" are protocol errors. A server that
    // closes without sending anything is a remote disconnect.
    tls.respond({"HTTP/2 200\r\n\r\nip="});
    EXPECT_THROW(probe(), HttpProtocolError);
    tls.respond({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nip=\r\n"});
    EXPECT_THROW(probe(), HttpProtocolError);
    tls.respond({});
    EXPECT_THROW(probe(), net::RemoteDisconnected);
}

TEST_F(HttpsProbe, EveryPathClosesTheConnection) {
    // One failing and one successful probe; afterwards every connection the proxy logged must have
    // ended.
    tls.respond({http_response(200, "")});
    EXPECT_THROW(probe(), OsError);
    tls.respond({http_response(200, "ip=")});
    EXPECT_NO_THROW(probe());
    ASSERT_TRUE(proxy.wait_for_ended(2));
    for (const auto& c : proxy.connections()) {
        EXPECT_TRUE(c.ended);
    }
}

TEST_F(HttpsProbe, EachStepIsBoundedByTheTimeout) {
    // A 5 s stall against a 0.3 s timeout must fail well under 2 s. The first half stalls in the
    // response read, the second half in the TLS handshake.
    tls.set_response_delay(5);
    auto start = SteadyClock::now();
    EXPECT_THROW(probe({.timeout = 0.3}), TimeoutError);
    EXPECT_LT(seconds_since(start), 2.0);

    tls.set_response_delay(0);
    tls.set_handshake_delay(5);
    start = SteadyClock::now();
    EXPECT_THROW(probe({.timeout = 0.3}), TimeoutError);
    EXPECT_LT(seconds_since(start), 2.0);
}

TEST_F(HttpsProbe, SpentBudgetLeavesTheFloorForTheLaterSteps) {
    // The proxy's two replies take 0.4 s of a 0.3 s budget; the handshake and the exchange still
    // get 0.1 s each.
    // The floor is short, so a loaded machine may miss it now and then; without a floor every
    // attempt fails.
    proxy.set_reply_delay(0.2);
    std::string failures;
    for (int attempt = 0; attempt < 5; ++attempt) {
        try {
            // The two proxy replies alone take 0.4 s, so a success reports at least 400 ms. The
            // first success ends the test.
            EXPECT_GE(probe({.timeout = 0.3}), 400);
            return;
        } catch (const OsError& e) {
            failures += std::string(e.what()) + "; ";
        }
    }
    ADD_FAILURE() << "every attempt failed: " << failures;
}

TEST_F(HttpsProbe, RefusedProxyTargetFailsBeforeTls) {
    // 5 is the SOCKS5 reply code for a refused connection. The probe must fail with the proxy
    // message and never reach the TLS server.
    proxy.refuse(kPrimary, 443, 5);
    EXPECT_EQ(failure(), "Сервер VPN не открыл соединение");
    EXPECT_EQ(tls.handshakes(), 0);
}

class HttpsProbeWrongCertificate : public HttpsProbe {
  protected:
    // The server presents a certificate that does not name the endpoint address.
    HttpsProbeWrongCertificate() : HttpsProbe(TlsIdentity::wrong) {}
};

TEST_F(HttpsProbeWrongCertificate, CertificateWithoutTheEndpointAddressFails) {
    EXPECT_THROW(probe(), CertificateError);
    EXPECT_THROW(probe({.alternate = true}), CertificateError);
    // Verification fails before the request, so the server logs no exchange.
    EXPECT_EQ(tls.exchanges().size(), 0u);
}

class HttpsProbeUntrusted : public HttpsProbe {
  protected:
    // The server's certificate comes from a CA the probe does not trust.
    HttpsProbeUntrusted() : HttpsProbe(TlsIdentity::untrusted) {}
};

TEST_F(HttpsProbeUntrusted, CertificateOfAnotherCaFails) {
    EXPECT_THROW(probe(), CertificateError);
    EXPECT_EQ(tls.exchanges().size(), 0u);
}

}  // namespace
}  // namespace orvantix::net_probe
