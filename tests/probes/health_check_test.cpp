/*
 * Exercises check_health and the routed HTTPS probe against a tunnel built from local fixtures: a
 * DNS server, one TLS server standing in for every site, and two SOCKS5 servers playing the route
 * and health inbounds, all reached through FakeTunnel, the TunnelView the code under test reads.
 * The routed path resolves a check host through the tunnel's resolver, connects through the route
 * inbound and expects a 204, moving to the second host when the first attempt fails. The direct
 * path goes through the health inbound to the resolvers' addresses, followed by a DNS probe. Tests
 * script DNS answers and site replies per host, then read back what each fixture saw.
 */
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json_text.h"
#include "probes/builtin_settings.h"
#include "probes/net_probe.h"
#include "support/net/dns_server.h"
#include "support/net/private_netns.h"
#include "support/net/socks5_server.h"
#include "support/net/tls_server.h"

namespace orvantix::net_probe {
namespace {

using testing::a_record;
using testing::dns_reply;
using testing::DnsQuery;
using testing::DnsServer;
using testing::Framing;
using testing::http_response;
using testing::Socks5Server;
using testing::TlsExchange;
using testing::TlsIdentity;
using testing::TlsServer;

using Records = std::vector<std::string>;

// The two check hosts and the two resolver addresses. The resolver addresses also serve as the
// Host names of the direct path's HTTPS endpoints.
const std::string kFirst(probes::kConnectivityCheckHosts[0]);
const std::string kSecond(probes::kConnectivityCheckHosts[1]);
const std::string kPrimary(probes::kPrimaryResolverV4);
const std::string kAlternate(probes::kAlternateResolverV4);
// Where the DNS fixture sends the check hosts; only the SOCKS5 fixtures know these addresses.
const std::map<std::string, std::string> kCheckAddresses = {{kFirst, "192.0.2.1"},
                                                            {kSecond, "192.0.2.2"}};
const Socks5Server::Credentials kCredentials{"orvantix", "secret"};
// The exact request the routed probe must send to the first host.
const std::string kRequestFirst =
    "GET /generate_204 HTTP/1.1\r\nHost: " + kFirst + "\r\nConnection: close\r\n\r\n";

// Returns the Host header's value, or an empty string if there is none. Without a CRLF after it,
// the value runs to the end of the request.
std::string host_of(const TlsExchange& exchange) {
    const std::string key = "\r\nHost: ";
    const std::size_t at = exchange.request.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t from = at + key.size();
    return exchange.request.substr(from, exchange.request.find("\r\n", from) - from);
}

class FakeTunnel : public probes::TunnelView {
  public:
    // Counts calls so tests can tell whether the engine was asked.
    bool is_running() override {
        ++running_calls;
        return running;
    }
    int health_port() const override { return health; }
    int route_port() const override { return route; }
    std::string username() const override { return user; }
    std::string password() const override { return pass; }
    // An unset override falls back to TunnelView's own default.
    std::string probe_dns_address() const override {
        return dns_address ? *dns_address : TunnelView::probe_dns_address();
    }
    int probe_dns_port() const override {
        return dns_port ? *dns_port : TunnelView::probe_dns_port();
    }

    bool running = true;
    int running_calls = 0;
    int health = 0;
    int route = 0;
    std::string user = kCredentials.username;
    std::string pass = kCredentials.password;
    std::optional<std::string> dns_address;
    std::optional<int> dns_port;
};

// A tunnel made of fixtures. Its route inbound reaches the check hosts at the addresses the DNS
// fixture gives them; its health inbound reaches the check endpoints at the resolvers' addresses.
// One TLS server plays every site and answers by the Host header; each host can be scripted.
struct Tunnel {
    // With a DNS address of its own (inside a private namespace) the view keeps the tunnel's
    // resolver; on loopback the view names the fixture's port.
    explicit Tunnel(const std::string& dns_address = "127.0.0.1", int dns_port = 0)
        : dns(dns_address, dns_port), route_inbound(kCredentials), health_inbound(kCredentials) {
        // Scripted names come first. Otherwise the check hosts get their fixed A record, and any
        // other name gets RCODE 3.
        dns.set_responder([this](const DnsQuery& q) {
            if (auto scripted = find(dns_scripts, q.name)) {
                return (*scripted)(q);
            }
            const auto it = kCheckAddresses.find(q.name);
            return Records{it == kCheckAddresses.end() ? dns_reply(q, {}, 3)
                                                       : dns_reply(q, {a_record(it->second)})};
        });
        // Sites are told apart only by the Host header. The primary answers 200 with an ip= body,
        // the alternate answers 200 with a JSON status, and any other host gets an empty 204.
        tls.set_responder([this](const TlsExchange& e) {
            const std::string host = host_of(e);
            if (auto scripted = find(tls_scripts, host)) {
                return (*scripted)(e);
            }
            if (host == kPrimary) {
                return Records{http_response(200, "ip=127.0.0.1\n")};
            }
            if (host == kAlternate) {
                return Records{http_response(200, R"({"Status":0})")};
            }
            return Records{http_response(204, "")};
        });
        // Both check addresses lead to the same TLS server, which tells them apart by Host.
        for (const auto& [host, address] : kCheckAddresses) {
            route_inbound.map(address, 443, "127.0.0.1", tls.port());
        }
        for (const std::string& address : {kPrimary, kAlternate}) {
            health_inbound.map(address, 443, "127.0.0.1", tls.port());
        }
        view.health = health_inbound.port();
        view.route = route_inbound.port();
        if (dns_address == "127.0.0.1") {
            view.dns_address = dns_address;
            view.dns_port = dns.port();
        }
    }

    void script_dns(const std::string& host, DnsServer::Responder responder) {
        std::lock_guard lock(mutex);
        // The lock pairs with find, which the fixtures' responders call.
        dns_scripts[host] = std::move(responder);
    }
    void script_site(const std::string& host, TlsServer::Responder responder) {
        std::lock_guard lock(mutex);
        tls_scripts[host] = std::move(responder);
    }
    void answer(const std::string& host, Records records) {
        // Every exchange with the host gets the same records. An empty list gives the
        // RemoteDisconnected failure seen below.
        script_site(host, [records](const TlsExchange&) { return records; });
    }

    std::vector<std::string> sites_asked() const {
        std::vector<std::string> hosts;
        for (const TlsExchange& e : tls.exchanges()) {
            hosts.push_back(host_of(e));
        }
        return hosts;
    }

    template <typename Fn>
    std::optional<Fn> find(const std::map<std::string, Fn>& scripts, const std::string& key) {
        std::lock_guard lock(mutex);
        const auto it = scripts.find(key);
        return it == scripts.end() ? std::nullopt : std::optional<Fn>(it->second);
    }

    // Declared before the servers. Members are destroyed in reverse order, so the servers, whose
    // responders use the maps and the mutex, go first.
    std::mutex mutex;
    std::map<std::string, DnsServer::Responder> dns_scripts;
    std::map<std::string, TlsServer::Responder> tls_scripts;
    DnsServer dns;
    TlsServer tls;
    Socks5Server route_inbound;
    Socks5Server health_inbound;
    FakeTunnel view;
};

std::string os_failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const InterruptedError& e) {
        // The prefix marks cancellation apart from other failures.
        return std::string("interrupted: ") + e.what();
    } catch (const OsError& e) {
        return e.what();
    }
    return "no failure";
}

class RoutedCheck : public ::testing::Test {
  protected:
    Health check(bool check_dns = true) { return check_health(t.view, cancel, check_dns); }
    json::Json report(double timeout = 6.0) {
        // The timeout is each attempt's budget in seconds.
        return routed_https_probe_report(t.view, timeout, &cancel);
    }

    Tunnel t;
    CancelEvent cancel;
};

TEST_F(RoutedCheck, HealthyTunnel) {
    const Health h = check();
    ASSERT_TRUE(h.ok) << h.reason;
    ASSERT_TRUE(h.probe.has_value());
    const json::Json& r = *h.probe;
    // The latency returned is the report's ms, the successful attempt's own time.
    EXPECT_EQ(h.ms, r["ms"].get<std::int64_t>());
    EXPECT_EQ(h.reason, "");

    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) {
        keys.push_back(key);
    }
    // The full key sequence is compared, so the order matters.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"ms", "target", "dns_ms", "tcp_ms", "tls_ms", "http_ms",
                                        "total_ms", "attempts", "failed_attempts"}));
    EXPECT_EQ(r["target"], kFirst);
    EXPECT_EQ(r["attempts"], 1);
    EXPECT_EQ(r["failed_attempts"], json::Json::array());
    EXPECT_GE(r["ms"].get<std::int64_t>(), 1);
    // total_ms also covers any failed attempts, so it is at least ms.
    EXPECT_GE(r["total_ms"], r["ms"]);

    // The name went to the tunnel's resolver, the connection through the route inbound with the
    // tunnel's credentials to the answered address, the TLS name and request to the host.
    const auto queries = t.dns.queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].name, kFirst);
    EXPECT_EQ(queries[0].qtype, 1);
    const auto via = t.route_inbound.connections();
    ASSERT_EQ(via.size(), 1u);
    EXPECT_EQ(via[0].host, "192.0.2.1");
    EXPECT_EQ(via[0].port, 443);
    // SOCKS5 username/password sub-negotiation: version 1, then the user and password from
    // kCredentials, each length-prefixed, 1 + 1 + 8 + 1 + 6 = 17 bytes.
    EXPECT_EQ(via[0].auth, std::string("\x01\x08orvantix\x06secret", 17));
    const auto exchanges = t.tls.exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].sni, kFirst);
    EXPECT_EQ(exchanges[0].request, kRequestFirst);
    // Nothing else runs after the routed check.
    EXPECT_TRUE(t.health_inbound.connections().empty());
}

TEST_F(RoutedCheck, EachSpanMeasuresItsOwnStep) {
    t.script_dns(kFirst, [](const DnsQuery& q) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Records{dns_reply(q, {a_record("192.0.2.1")})};
    });
    t.route_inbound.set_reply_delay(0.1);  // greeting, authentication and connect replies
    // The proxy connects upstream before its last reply, so that reply's delay overlaps.
    // Long enough that a span swallowing its neighbour is told apart on a loaded machine.
    t.tls.set_handshake_delay(0.8);
    t.tls.set_response_delay(0.15);
    // The default 6 s budget is well above the roughly 1.35 s of delays (0.1 + 0.3 + 0.8 + 0.15).
    const json::Json r = report();
    const auto at = [&](const char* key) { return r[key].get<std::int64_t>(); };
    EXPECT_GE(at("dns_ms"), 100);
    EXPECT_GE(at("tcp_ms"), 300);
    EXPECT_GE(at("tls_ms"), 650);
    EXPECT_GE(at("http_ms"), 150);
    // Consecutive spans: together they make the attempt, each rounded on its own.
    EXPECT_NEAR(at("ms"), at("dns_ms") + at("tcp_ms") + at("tls_ms") + at("http_ms"), 2);
    EXPECT_LT(at("dns_ms"), 100 + 300);  // without the proxy's 300
    EXPECT_LT(at("tcp_ms"), 300 + 500);  // without the handshake's 800
}

// The first host fails in many ways; each is recorded by its kind and the second host answers.
TEST(RoutedProbe, FailedFirstAttemptIsRecordedAndTheSecondHostAnswers) {
    // A server whose certificate the probe rejects; the last case routes the first host to it.
    TlsServer untrusted(TlsIdentity::untrusted);
    // Each case breaks only the first host, and the expected string is the error kind recorded in
    // the report.
    const std::pair<const char*, std::function<void(Tunnel&)>> failures[] = {
        {"OsError", [](Tunnel& t) { t.answer(kFirst, {http_response(200, "")}); }},
        {"OsError",
         [](Tunnel& t) { t.answer(kFirst, {http_response(204, "x", Framing::chunked)}); }},
        {"OsError", [](Tunnel& t) { t.answer(kFirst, {http_response(404, "")}); }},
        {"HttpProtocolError", [](Tunnel& t) { t.answer(kFirst, {"HTTP/2 204\r\n\r\n"}); }},
        {"RemoteDisconnected", [](Tunnel& t) { t.answer(kFirst, {}); }},
        {"OsError",  // no address in the answer
         [](Tunnel& t) {
             t.script_dns(kFirst, [](const DnsQuery& q) { return Records{dns_reply(q)}; });
         }},
        {"OsError",  // the resolver refuses
         [](Tunnel& t) {
             t.script_dns(kFirst, [](const DnsQuery& q) { return Records{dns_reply(q, {}, 5)}; });
         }},
        {"OsError", [](Tunnel& t) { t.route_inbound.refuse("192.0.2.1", 443, 5); }},
        {"CertificateError",
         [&](Tunnel& t) { t.route_inbound.map("192.0.2.1", 443, "127.0.0.1", untrusted.port()); }},
    };
    for (const auto& [kind, arrange] : failures) {
        Tunnel t;
        arrange(t);
        const json::Json r = routed_https_probe_report(t.view);
        EXPECT_EQ(r["target"], kSecond) << kind;
        EXPECT_EQ(r["attempts"], 2) << kind;
        ASSERT_EQ(r["failed_attempts"].size(), 1u) << kind;
        // Exactly these keys in this order. elapsed_ms is matched against its own value here and
        // checked separately below.
        EXPECT_EQ(json::dump(r["failed_attempts"][0]),
                  R"({"target": ")" + kFirst + R"(", "error": ")" + kind + R"(", "elapsed_ms": )" +
                      json::dump(r["failed_attempts"][0]["elapsed_ms"]) + "}");
        EXPECT_GE(r["failed_attempts"][0]["elapsed_ms"].get<std::int64_t>(), 0);
    }
}

TEST_F(RoutedCheck, TimedOutFirstHost) {
    // The budget is each attempt's, so the second host needs it as well: long enough for a
    // loaded machine.
    t.script_dns(kFirst, [](const DnsQuery&) { return Records{}; });  // silence
    // A 3 s budget per attempt: the silent first lookup spends all of it, and the second host gets
    // a fresh 3 s.
    const json::Json r = report(3);
    EXPECT_EQ(r["attempts"], 2);
    const json::Json& failed = r["failed_attempts"][0];
    EXPECT_EQ(failed["error"], "TimeoutError");
    // 10 ms of slack under the 3000 ms budget allows for rounding.
    EXPECT_GE(failed["elapsed_ms"].get<std::int64_t>(), 2990);
    EXPECT_LT(failed["elapsed_ms"].get<std::int64_t>(), 6000);
    // total_ms spans the failed attempt and the successful one. The -1 allows for each figure
    // being rounded on its own.
    EXPECT_GE(r["total_ms"].get<std::int64_t>(),
              failed["elapsed_ms"].get<std::int64_t>() + r["ms"].get<std::int64_t>() - 1);

    // Without the report only the successful attempt's own time comes back.
    EXPECT_LT(routed_https_probe(t.view, 3, &cancel), 2990);
}

TEST_F(RoutedCheck, BothHostsFail) {
    // In every world both hosts fail, and check_health gives up without falling back to the health
    // inbound.
    const std::pair<const char*, std::function<void(Tunnel&)>> worlds[] = {
        {"wrong answers",
         [](Tunnel& t) {
             t.answer(kFirst, {http_response(200, "")});
             t.answer(kSecond, {http_response(204, "x", Framing::chunked)});
         }},
        {"garbage",
         [](Tunnel& t) {
             t.answer(kFirst, {"HTTP/2 204\r\n\r\n"});
             t.answer(kSecond, {"HTTP/2 204\r\n\r\n"});
         }},
        {"route inbound closed",
         [](Tunnel& t) {
             // The temporary Socks5Server is destroyed at the end of this statement, and its port
             // is left as the route inbound.
             const int closed = Socks5Server().port();
             t.view.route = closed;
         }},
        {"credential too long", [](Tunnel& t) { t.view.user = std::string(256, 'u'); }},
    };
    // The 256-byte user name is one more than the one-byte length field of SOCKS5
    // username/password authentication can hold.
    for (const auto& [name, arrange] : worlds) {
        Tunnel world;
        arrange(world);
        EXPECT_EQ(check_health(world.view, cancel), Health(false, std::nullopt, kRoutedCheckFailed))
            << name;
        EXPECT_TRUE(world.health_inbound.connections().empty()) << name;
    }
    t.answer(kFirst, {http_response(200, "")});
    t.answer(kSecond, {http_response(200, "")});
    // The routed probe itself throws once both hosts, each asked once in order, have failed.
    EXPECT_EQ(os_failure([&] { routed_https_probe(t.view); }),
              "Не проходит HTTPS через DNS и маршрутизацию VPN");
    EXPECT_EQ(t.sites_asked(), (std::vector<std::string>{kFirst, kSecond}));
}

TEST_F(RoutedCheck, CancelledOnEntryOrStoppedEngineSendsNothing) {
    t.view.running = false;
    // A stopped engine gives kEngineStopped after a single is_running call.
    EXPECT_EQ(check(), Health(false, std::nullopt, kEngineStopped));
    EXPECT_EQ(t.view.running_calls, 1);

    cancel.set();
    EXPECT_EQ(check(), Health(false, std::nullopt, kHealthCancelled));
    EXPECT_EQ(t.view.running_calls, 1);  // the engine was not asked

    EXPECT_TRUE(t.dns.queries().empty());
    EXPECT_TRUE(t.route_inbound.connections().empty());
    EXPECT_TRUE(t.health_inbound.connections().empty());
}

TEST_F(RoutedCheck, CancelAfterAFailedAttemptStopsBeforeTheSecondHost) {
    // The first lookup fails (no address) and the request is cancelled meanwhile.
    t.script_dns(kFirst, [this](const DnsQuery& q) {
        cancel.set();
        return Records{dns_reply(q)};
    });
    // The failed first attempt is followed by the cancel check, not by the second host.
    EXPECT_EQ(os_failure([&] { report(); }), "interrupted: Проверка отменена");
    cancel.clear();
    // The script sets the event again during this check's first lookup, so clearing it beforehand
    // does not let the check through.
    EXPECT_EQ(check(), Health(false, std::nullopt, kHealthCancelled));
    // Across both runs, every query was for the first host.
    for (const DnsQuery& q : t.dns.queries()) {
        EXPECT_EQ(q.name, kFirst);
    }
    EXPECT_TRUE(t.health_inbound.connections().empty());
}

TEST_F(RoutedCheck, CancelWhileTheAnswerIsReadEndsTheAttempt) {
    // The site sends a valid 204, yet the event set while serving it still ends the attempt.
    t.script_site(kFirst, [this](const TlsExchange&) {
        cancel.set();
        return Records{http_response(204, "")};
    });
    EXPECT_EQ(os_failure([&] { report(); }), "interrupted: Проверка отменена");
    EXPECT_EQ(t.sites_asked(), std::vector<std::string>{kFirst});
}

TEST_F(RoutedCheck, AttemptBudget) {
    // A spent budget is reported before a set cancel event, and before anything is sent.
    cancel.set();
    EXPECT_EQ(os_failure([&] {
                  // Runs one attempt at one host with its own budget; 0.0 leaves none.
                  detail::routed_https_attempt(t.view, kFirst, "/generate_204", 0.0, &cancel);
              }),
              "Проверка превысила время ожидания");
    EXPECT_TRUE(t.dns.queries().empty());
    cancel.clear();

    // Every proxy reply comes within its own time-out, yet together they pass the deadline.
    t.route_inbound.set_reply_delay(0.25);
    try {
        detail::routed_https_attempt(t.view, kFirst, "/generate_204", 0.6, &cancel);
        ADD_FAILURE() << "the attempt passed";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "Проверка превысила время ожидания");
    }
    // The deadline falls during the proxy exchange, before any TLS handshake.
    EXPECT_EQ(t.tls.handshakes(), 0);
}

// ---- direct path ---------------------------------------------------------------------------

TEST_F(RoutedCheck, WithoutTheDnsCheckTheHealthInboundIsProbed) {
    // With check_dns false, the check goes through the health inbound to the primary endpoint.
    const Health h = check(false);
    ASSERT_TRUE(h.ok) << h.reason;
    EXPECT_GE(h.ms.value_or(0), 1);
    // The direct path carries no routed report.
    EXPECT_EQ(h.probe, std::nullopt);
    const auto via = t.health_inbound.connections();
    ASSERT_EQ(via.size(), 1u);
    EXPECT_EQ(via[0].host, kPrimary);
    EXPECT_EQ(via[0].auth, std::string("\x01\x08orvantix\x06secret", 17));
    EXPECT_TRUE(t.route_inbound.connections().empty());
    EXPECT_TRUE(t.dns.queries().empty());  // no DNS probe either
}

TEST_F(RoutedCheck, DirectPathTriesTheAlternateEndpoint) {
    // A 500 from the primary sends the check on to the alternate.
    t.answer(kPrimary, {http_response(500, "")});
    const Health h = check(false);
    EXPECT_TRUE(h.ok) << h.reason;
    EXPECT_EQ(t.sites_asked(), (std::vector<std::string>{kPrimary, kAlternate}));

    t.answer(kAlternate, {"HTTP/2 200\r\n\r\n"});
    // The alternate's HTTP/2 status line fails as well; with both endpoints failing, the reason is
    // kNoDataPassed.
    EXPECT_EQ(check(false), Health(false, std::nullopt, kNoDataPassed));
    t.view.user = std::string(256, 'u');
    // An over-long user name gives the same reason.
    EXPECT_EQ(check(false), Health(false, std::nullopt, kNoDataPassed));
}

TEST_F(RoutedCheck, DirectPathCancelledAfterAFailedProbe) {
    // The event is set while the primary answers. The check then reports cancellation without
    // asking the alternate.
    t.script_site(kPrimary, [this](const TlsExchange&) {
        cancel.set();
        return Records{http_response(500, "")};
    });
    EXPECT_EQ(check(false), Health(false, std::nullopt, kHealthCancelled));
    EXPECT_EQ(t.sites_asked(), std::vector<std::string>{kPrimary});
}

// ---- the tunnel's own resolver -------------------------------------------------------------

// The tunnel's resolver address is private: these cases run in a network namespace of their own
// with that address on its loopback, and every fixture lives there too.
class InTunnelNamespace : public ::testing::Test {
  protected:
    // When no private namespace can be made, the test is skipped with the reason create reports.
    void SetUp() override {
        std::string why;
        ns = testing::PrivateNetns::create(&why);
        if (!ns) {
            GTEST_SKIP() << "skipped: " << why;
        }
        // Puts the tunnel resolver's address on the namespace's loopback so the DNS fixture can
        // listen there.
        ns->ip({"addr", "add", std::string(probes::kTunnelResolver) + "/32", "dev", "lo"});
    }
    // Runs `fn` in the namespace with a tunnel whose resolver is at `dns_address`.
    void with_tunnel(const std::string& dns_address, int dns_port,
                     const std::function<void(Tunnel&)>& fn) {
        // The Tunnel is built and destroyed inside run, so every fixture's sockets belong to the
        // namespace.
        ns->run([&] {
            Tunnel t(dns_address, dns_port);
            fn(t);
        });
    }
    std::unique_ptr<testing::PrivateNetns> ns;
    CancelEvent cancel;
};

const std::string kResolver(probes::kTunnelResolver);

TEST_F(InTunnelNamespace, RoutedCheckAsksTheTunnelResolver) {
    with_tunnel(kResolver, probes::kTunnelResolverPort, [&](Tunnel& t) {
        EXPECT_TRUE(check_health(t.view, cancel).ok);
        ASSERT_EQ(t.dns.queries().size(), 1u);
        EXPECT_EQ(t.dns.queries()[0].name, kFirst);
    });
}

TEST_F(InTunnelNamespace, DirectPathThenTheDnsProbe) {
    with_tunnel(kResolver, probes::kTunnelResolverPort, [&](Tunnel& t) {
        // A route port of 0 makes check_health take the direct path, followed by the DNS probe.
        t.view.route = 0;
        const Health h = check_health(t.view, cancel);
        EXPECT_TRUE(h.ok) << h.reason;
        EXPECT_EQ(h.probe, std::nullopt);
        const auto queries = t.dns.queries();
        ASSERT_EQ(queries.size(), 1u);
        // The expected length is taken from a sample name of the probe's shape.
        EXPECT_EQ(queries[0].name.size(), std::string("health-0123456789.example.com").size());
        EXPECT_EQ(queries[0].name.rfind("health-", 0), 0u);
        EXPECT_EQ(t.sites_asked(), std::vector<std::string>{kPrimary});
    });
}

TEST_F(InTunnelNamespace, FailedDnsProbeKeepsTheLatency) {
    // After a working direct path, a failed DNS probe keeps the path's latency and gives
    // kDnsNotAnswering with no report.
    const auto expect_dns_failure = [&](Tunnel& t) {
        t.view.route = 0;
        const Health h = check_health(t.view, cancel);
        EXPECT_FALSE(h.ok);
        EXPECT_GE(h.ms.value_or(0), 1);
        EXPECT_EQ(h.reason, kDnsNotAnswering);
        EXPECT_EQ(h.probe, std::nullopt);
    };
    with_tunnel(kResolver, probes::kTunnelResolverPort, [&](Tunnel& t) {
        // RCODE 2, a server failure.
        t.dns.set_responder([](const DnsQuery& q) { return Records{dns_reply(q, {}, 2)}; });
        expect_dns_failure(t);
    });
    // Nothing listens at the tunnel's resolver.
    with_tunnel("127.0.0.1", 0, expect_dns_failure);
}

}  // namespace
}  // namespace orvantix::net_probe
