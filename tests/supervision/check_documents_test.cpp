// The sing-box test document, and which servers a run can test at all.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "supervision/check_documents.h"
#include "tester_world.h"

namespace orvantix::server_tester::testing {
namespace {

// The second entry starts from a REALITY server and is turned into TLS over ws with a path.
TEST(NativeDocument, OneInboundOutboundAndRulePerEntry) {
    vless::VlessServer h = native_server("h.example");
    vless::VlessServer ws = reality_server("w.example");
    ws.security = "tls";
    ws.network = "ws";
    ws.path = "/ws";
    // Entries are tag, local port and server; "eth0" is the interface and "P" the inbounds'
    // password.
    const json::Json doc =
        build_native_document({{"s0", 40001, h}, {"s3", 40002, ws}}, "eth0", "P");

    // One entry in full.
    json::Json one = doc;
    // The second item of each list is removed, so the first entry can be compared as the full text
    // it produces.
    one["inbounds"].erase(1);
    one["outbounds"].erase(1);
    one["route"]["rules"].erase(1);
    // Exact text, so key order and json::dump's ", " and ": " separators are checked as well.
    EXPECT_EQ(
        json::dump(one),
        R"({"log": {"level": "warn"}, "inbounds": [{"type": "mixed", "tag": "s0-in", )"
        R"("listen": "127.0.0.1", "listen_port": 40001, "users": [{"username": "checks", )"
        R"("password": "P"}]}], "outbounds": [{"type": "hysteria2", "tag": "s0", "server": )"
        R"("h.example", "server_port": 443, "password": "pw", "tls": {"enabled": true, )"
        R"("server_name": "h.example", "insecure": false}, "bind_interface": "eth0"}], "dns": )"
        R"({"servers": [{"type": "local", "tag": "local-dns"}]}, "route": )"
        R"({"default_domain_resolver": {"server": "local-dns"}, "rules": [{"inbound": )"
        R"(["s0-in"], "outbound": "s0"}]}})");
    // The second entry: its own tag, port and server, the interface as the outbound's last key.
    EXPECT_EQ(doc["inbounds"][1]["tag"], "s3-in");
    EXPECT_EQ(doc["inbounds"][1]["listen_port"], 40002);
    const json::Json& out = doc["outbounds"][1];
    EXPECT_EQ(out["type"], "vless");
    EXPECT_EQ(out["tag"], "s3");
    EXPECT_EQ(out["transport"]["path"], "/ws");
    // The first and last keys are checked through iteration order, not by lookup.
    EXPECT_EQ(out.items().begin().key(), "type");
    EXPECT_EQ((--out.end()).key(), "bind_interface");
    EXPECT_EQ(json::dump(doc["route"]["rules"][1]), R"({"inbound": ["s3-in"], "outbound": "s3"})");
}

TEST(CheckTestable, RefusesWhatTheCoresWouldRefuse) {
    struct Case {
        const char* name;
        vless::VlessServer server;
        bool testable;
    };
    // Builds an Xray or a sing-box REALITY server for "r.test" with the given key and short id,
    // either of which may be absent.
    const auto reality = [](std::optional<std::string> pbk, std::optional<std::string> sid,
                            bool xray) {
        vless::VlessServer s = xray ? xray_server("r.test") : reality_server("r.test");
        s.pbk = std::move(pbk);
        s.sid = std::move(sid);
        return s;
    };
    // A 43-character key; the cases drop its first character, add "=" padding or swap in "+", each
    // of which must be refused.
    const std::string key = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
    vless::VlessServer hysteria = native_server("h.test");
    hysteria.security = "reality";  // no meaning for Hysteria2
    vless::VlessServer plain_tls = reality_server("t.test");
    plain_tls.security = "tls";
    // A malformed key on a TLS server is not checked, as the case "TLS ignores the key" expects.
    plain_tls.pbk = "not a key";
    // Short ids of 16 hex digits, empty, absent or upper case pass; 17 or 18 digits, non-hex text
    // and an odd count such as "abc" are refused.
    const Case cases[] = {
        {"Hysteria2", native_server("h.test"), true},
        {"Hysteria2 with a stray security", hysteria, true},
        {"REALITY, sing-box", reality(key, "6ba85179e30d4fc2", false), true},
        {"REALITY, Xray", reality(key, "6ba85179e30d4fc2", true), true},
        {"TLS ignores the key", plain_tls, true},
        {"short id empty", reality(key, "", false), true},
        {"short id absent", reality(key, std::nullopt, false), true},
        {"short id upper case", reality(key, "AB01", false), true},
        {"unsupported transport", unsupported_server("k.test"), false},
        {"no key, sing-box", reality(std::nullopt, "ab", false), false},
        {"no key, Xray", reality(std::nullopt, "ab", true), false},
        {"key too short", reality(key.substr(1), "ab", false), false},
        {"key with padding", reality(key + "=", "ab", false), false},
        {"key in standard Base64", reality("+" + key.substr(1), "ab", true), false},
        {"short id of 17 digits", reality(key, "6ba85179e30d4fc2a", false), false},
        {"short id of 18 digits", reality(key, "6ba85179e30d4fc2ab", true), false},
        {"short id not hex", reality(key, "zz", false), false},
        {"short id half a byte", reality(key, "abc", false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each server is wrapped in the same entry, so only the server differs between cases.
        const TestEntry entry{"s0", 40001, c.server};
        if (c.testable) {
            EXPECT_NO_THROW(check_testable(entry, "eth0"));
        } else {
            EXPECT_THROW(check_testable(entry, "eth0"), InvalidValueError);
        }
    }
}

}  // namespace
}  // namespace orvantix::server_tester::testing
