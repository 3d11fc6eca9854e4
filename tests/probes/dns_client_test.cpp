#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "probes/net_probe.h"
#include "support/net/dns_server.h"
#include "support/net/tcp_listener.h"

namespace orvantix::net_probe {
namespace {

using testing::a_record;
using testing::aaaa_record;
using testing::dns_reply;
using testing::DnsQuery;
using testing::DnsServer;

using Replies = std::vector<std::string>;
// The TC bit of the DNS header flags; dns_reply sets it to mark a reply as truncated.
constexpr std::uint16_t kTc = 0x0200;

std::string os_failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const OsError& e) {
        return e.what();
    }
    // Returned when fn finishes normally, so a missing failure shows as a mismatch. Other
    // exception types propagate.
    return "no OsError";
}

class DnsLookup : public ::testing::Test {
  protected:
    std::vector<std::string> lookup(const std::string& name, int kind = 1, bool tcp = false,
                                    double timeout = 2) {
        // The timeout is in seconds, as the 0.2 cases below rely on.
        return dns_lookup(name, kind, "127.0.0.1", server.port(), timeout, tcp);
    }
    DnsServer server;
};

TEST_F(DnsLookup, OverUdp) {
    server.set_responder([](const DnsQuery& q) {
        // Both record kinds are in every reply, so each lookup must keep only the kind it asked
        // for.
        return Replies{dns_reply(q, {a_record("192.0.2.7"), aaaa_record("2001:db8::7")})};
    });
    EXPECT_EQ(lookup("cp.cloudflare.com"), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(lookup("cp.cloudflare.com", 28), std::vector<std::string>{"2001:db8::7"});
    const auto queries = server.queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_FALSE(queries[0].tcp);
    EXPECT_EQ(queries[0].name, "cp.cloudflare.com");
    EXPECT_EQ(queries[0].qtype, 1);
    EXPECT_EQ(queries[1].qtype, 28);
    // The whole message: only the ID is drawn anew.
    EXPECT_EQ(queries[0].raw.substr(2), build_query(0, {"cp", "cloudflare", "com"}, 1).substr(2));
}

TEST_F(DnsLookup, NamesAreNormalisedBeforeTheQuery) {
    lookup("a.b.");
    lookup("a.b...");
    lookup("Bücher.example");
    const auto q = server.queries();
    ASSERT_EQ(q.size(), 3u);
    // One trailing dot or several are dropped, so both messages match after the ID.
    EXPECT_EQ(q[0].raw.substr(2), q[1].raw.substr(2));
    EXPECT_EQ(q[0].name, "a.b");
    // Non-ASCII labels go out in their IDNA punycode form.
    EXPECT_EQ(q[2].name, "xn--bcher-kva.example");
}

TEST_F(DnsLookup, BadNamesAreRefusedBeforeAnythingIsSent) {
    const std::string names[] = {
        "", "...", "a..b", std::string(64, 'x') + ".com", std::string(64, 'x'), "ä..b"};
    for (const std::string& name : names) {
        EXPECT_THROW(lookup(name), InvalidValueError) << name;
    }
    for (const char* name : {"", "..."}) {
        try {
            lookup(name);
        } catch (const InvalidValueError& e) {
            EXPECT_STREQ(e.what(), "Некорректное имя DNS");
        }
    }
    // Names are not limited in length, but a TCP message must fit its two-byte length.
    std::string huge;
    // 1100 labels of 60 bytes take 1100 * 61 = 67100 bytes on the wire, more than the 65535 a
    // two-byte length can express.
    for (int i = 0; i < 1100; ++i) {
        huge += std::string(60, 'a') + ".";
    }
    EXPECT_THROW(lookup(huge, 1, true), InvalidValueError);
    // None of the refused names reached the server, over UDP or TCP.
    EXPECT_TRUE(server.queries().empty());
}

TEST_F(DnsLookup, OverTcp) {
    server.set_responder(
        [](const DnsQuery& q) { return Replies{dns_reply(q, {a_record("192.0.2.9")})}; });
    EXPECT_EQ(lookup("a.b", 1, true), std::vector<std::string>{"192.0.2.9"});
    ASSERT_EQ(server.queries().size(), 1u);
    EXPECT_TRUE(server.queries()[0].tcp);
}

TEST_F(DnsLookup, TruncatedUdpAnswerIsAskedAgainOverTcp) {
    bool new_id = false;
    for (const unsigned rcode : {0u, 2u}) {  // the truncation counts before the response code
        // A fresh server per pass keeps each pass's two queries apart.
        DnsServer fresh;
        fresh.set_responder([rcode](const DnsQuery& q) {
            if (!q.tcp) {
                return Replies{dns_reply(q, {}, rcode, kTc)};
            }
            return Replies{dns_reply(q, {a_record("192.0.2.1"), a_record("192.0.2.2")})};
        });
        const auto got = dns_lookup("a.b", 1, "127.0.0.1", fresh.port(), 2);
        EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
        const auto q = fresh.queries();
        ASSERT_EQ(q.size(), 2u);
        EXPECT_FALSE(q[0].tcp);
        EXPECT_TRUE(q[1].tcp);
        // The retry repeats the question unchanged; only the ID may differ.
        EXPECT_EQ(q[0].raw.substr(2), q[1].raw.substr(2));
        // Becomes true if either pass drew a different ID for the TCP query.
        new_id = new_id || q[0].id != q[1].id;
    }
    // A fresh ID for the TCP query (two chance repeats in a row are not to be expected).
    EXPECT_TRUE(new_id);
}

TEST_F(DnsLookup, FailuresOfTheExchange) {
    const struct {
        const char* name;
        bool tcp;
        std::function<Replies(const DnsQuery&)> responder;
        const char* message;
    } cases[] = {
        {"truncated over TCP", true,
         [](const DnsQuery& q) { return Replies{dns_reply(q, {}, 0, kTc)}; },
         "Обрезанный ответ DNS по TCP"},
        // A wrong ID fails at once, although the right answer follows.
        {"wrong id", false,
         [](const DnsQuery& q) {
             DnsQuery other = q;
             // Flipping the low bit gives the first reply an ID that cannot match.
             other.id ^= 1;
             return Replies{dns_reply(other, {a_record("192.0.2.66")}), dns_reply(q)};
         },
         "Неверный ответ DNS"},
        {"server failure", false, [](const DnsQuery& q) { return Replies{dns_reply(q, {}, 2)}; },
         "DNS не смог обработать запрос"},
        {"short UDP reply", false, [](const DnsQuery&) { return Replies{"abc"}; },
         "Неполный ответ DNS"},
        {"empty TCP reply", true, [](const DnsQuery&) { return Replies{""}; },
         "Неполный ответ DNS"},
    };
    for (const auto& c : cases) {
        server.set_responder(c.responder);
        EXPECT_EQ(os_failure([&] { lookup("a.b", 1, c.tcp); }), c.message) << c.name;
    }
    // The server is shared across the cases, so its queries accumulate. One per case means that no
    // failure led to a retry.
    EXPECT_EQ(server.queries().size(), std::size(cases));
}

TEST_F(DnsLookup, TcpReplyCutShort) {
    server.set_raw_tcp(true);
    server.set_responder([](const DnsQuery&) {
        // A length prefix announcing 32 bytes, followed by only 3. The explicit size of 5 keeps
        // the leading zero byte in the string.
        return Replies{
            std::string("\x00\x20"
                        "abc",
                        5)};
    });
    EXPECT_EQ(os_failure([&] { lookup("a.b", 1, true); }), "Соединение закрыто");
}

TEST_F(DnsLookup, SilenceTimesOutAndAClosedPortIsRefused) {
    server.set_responder([](const DnsQuery&) { return Replies{}; });
    // Two 0.2 s time-outs must together stay under 2 s, so the timeout argument, not the helper's
    // default of 2, bounds each wait.
    const auto start = SteadyClock::now();
    EXPECT_THROW(lookup("a.b", 1, false, 0.2), TimeoutError);
    EXPECT_THROW(lookup("a.b", 1, true, 0.2), TimeoutError);
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - start).count(), 2.0);

    // A UDP port the fixture keeps closed. The refusal must surface as ConnectionRefusedError, not
    // as a time-out.
    const testing::ClosedPort closed(SOCK_DGRAM);
    EXPECT_THROW(dns_lookup("a.b", 1, "127.0.0.1", closed.port(), 2), ConnectionRefusedError);
}

TEST(DnsLookupIpv6, ResolverAddressWithAColonUsesIpv6) {
    // The fixture listens only on ::1, so both lookups, over UDP and then TCP, reach it only if
    // the colon selects IPv6.
    DnsServer server("::1");
    server.set_responder(
        [](const DnsQuery& q) { return Replies{dns_reply(q, {a_record("192.0.2.3")})}; });
    EXPECT_EQ(dns_lookup("a.b", 1, "::1", server.port(), 2), std::vector<std::string>{"192.0.2.3"});
    EXPECT_EQ(dns_lookup("a.b", 1, "::1", server.port(), 2, true),
              std::vector<std::string>{"192.0.2.3"});
}

TEST(DnsProbe, AsksForARandomNameOfTheExampleDomain) {
    DnsServer server;
    // RCODE 3, a name error, is the expected answer to a made-up name, and it counts as a pass.
    server.set_responder([](const DnsQuery& q) { return Replies{dns_reply(q, {}, 3)}; });
    EXPECT_TRUE(dns_probe("127.0.0.1", server.port(), 2));
    EXPECT_TRUE(dns_probe("127.0.0.1", server.port(), 2));
    const auto q = server.queries();
    ASSERT_EQ(q.size(), 2u);
    // Each probe draws a new name.
    EXPECT_NE(q[0].name, q[1].name);
    for (const auto& query : q) {
        EXPECT_FALSE(query.tcp);
        EXPECT_EQ(query.qtype, 1);
        // 29 characters: health- (7), then 10 hex digits, then .example.com (12).
        ASSERT_EQ(query.name.size(), 17u + 12u) << query.name;
        EXPECT_EQ(query.name.substr(0, 7), "health-");
        EXPECT_EQ(query.name.find_first_not_of("0123456789abcdef", 7), 17u);
        EXPECT_EQ(query.name.substr(17), ".example.com");
        // Everything in the header after the random ID is the same for every probe.
        EXPECT_EQ(query.raw.substr(2, 10),
                  std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        // The first label's length byte is 17: health- plus the 10 digits, so the first label
        // holds the whole random part.
        EXPECT_EQ(query.raw[12], '\x11');
    }
}

TEST(DnsProbe, OnlyAWellFormedAnswerPasses) {
    DnsServer server;
    const struct {
        const char* name;
        std::function<Replies(const DnsQuery&)> responder;
        const char* message;  // nullptr: passes
    } cases[] = {
        {"no error", [](const DnsQuery& q) { return Replies{dns_reply(q)}; }, nullptr},
        {"truncated", [](const DnsQuery& q) { return Replies{dns_reply(q, {}, 0, kTc)}; }, nullptr},
        {"only a header", [](const DnsQuery& q) { return Replies{dns_reply(q).substr(0, 12)}; },
         nullptr},
        {"server failure", [](const DnsQuery& q) { return Replies{dns_reply(q, {}, 2)}; },
         "DNS не смог обработать запрос"},
        {"wrong id",
         [](const DnsQuery& q) {
             DnsQuery other = q;
             // Flipping the ID's top bit gives a mismatched ID. Unlike dns_lookup, dns_probe
             // reports this with the same message as a server failure.
             other.id ^= 0x8000;
             return Replies{dns_reply(other)};
         },
         "DNS не смог обработать запрос"},
        {"query echoed", [](const DnsQuery& q) { return Replies{q.raw}; },
         "DNS не смог обработать запрос"},
        {"two questions",
         [](const DnsQuery& q) {
             std::string reply = dns_reply(q, {}, 3);
             // Byte 5 is the low byte of QDCOUNT, so the reply claims two questions.
             reply[5] = 2;
             return Replies{reply};
         },
         "DNS не смог обработать запрос"},
        {"short", [](const DnsQuery&) { return Replies{"12345678901"}; }, "Неполный ответ DNS"},
    };
    // A truncated reply and a bare 12-byte header still pass. The echoed query fails because it is
    // not marked as a response, and 11 bytes are too short for a header.
    for (const auto& c : cases) {
        server.set_responder(c.responder);
        if (c.message == nullptr) {
            EXPECT_TRUE(dns_probe("127.0.0.1", server.port(), 2)) << c.name;
        } else {
            EXPECT_EQ(os_failure([&] { dns_probe("127.0.0.1", server.port(), 2); }), c.message)
                << c.name;
        }
    }
}

TEST(DnsProbe, FailuresAreAlwaysOsErrors) {
    DnsServer silent;
    silent.set_responder([](const DnsQuery&) { return Replies{}; });
    EXPECT_THROW(dns_probe("127.0.0.1", silent.port(), 0.2), TimeoutError);
    // Always IPv4: an IPv6 resolver cannot be reached, and that is a network failure.
    EXPECT_THROW(dns_probe("::1", silent.port(), 0.2), OsError);
}

}  // namespace
}  // namespace orvantix::net_probe
