// The data plane: SOCKS5 with user name and password on every local inbound, each connection
// routed by the document's rules, targets reached only through the test's loopback map.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core_process.h"
#include "documents.h"
#include "loopback.h"
#include "support/temp_dir.h"

namespace orvantix::stand_in::testing {
namespace {

using orvantix::testing::ScopedEnv;
using orvantix::testing::TempDir;
using Stage = SocksOutcome::Stage;

// The same literal serves as a CONNECT target and, in brackets, as a key of the target map.
constexpr const char* kV6 = "2606:4700:4700::1111";

// One CONNECT and what must come of it: a reply code, and for 00 the echo server reached.
struct Case {
    // Shown by SCOPED_TRACE when a check fails.
    const char* name;
    const char* inbound;  // a tag of the document's listeners
    const char* host;
    int port;
    // The SOCKS5 reply code expected, e.g. 0x02 for a rule's refusal.
    int reply;
    // The greeting of the echo server that must answer; checked only for reply 0.
    const char* reached = "";
};

// Cores are held by unique_ptr so that the references start returns stay valid while the vector
// grows.
class RoutingTest : public ::testing::Test {
  protected:
    // Starts `role` on `doc` in a folder of `core` and waits until every listener answers.
    CoreProcess& start(const std::string& role, const std::string& core, const Json& doc) {
        // The index is padded with 'a' to eight characters, so the third core of "sing-box" lives
        // in "sing-box-aaaaaaa2", unique and of the required suffix length.
        const std::string n = std::to_string(cores_.size());
        const fs::path config = write_config(
            root_.path(), core + "-" + std::string(8 - n.size(), 'a') + n, json::dump(doc));
        // The core is launched but not waited on; callers wait for its ports.
        cores_.push_back(std::make_unique<CoreProcess>(launch(role, config)));
        return *cores_.back();
    }

    // A fresh loopback port for the inbound `tag`, written at `pointer` of `doc`.
    void give_port(Json& doc, const std::string& pointer, const std::string& tag) {
        // The port is remembered under the tag, for expect and wait_all, and written into the
        // document before it is dumped.
        ports_[tag] = free_port();
        doc[Json::json_pointer(pointer)] = ports_[tag];
    }

    // Empty arguments fall back to the fixture's user and password; the stage is asserted so that
    // a failed exchange stops the case before its reply is compared.
    void expect(const Case& c, const std::string& user = "", const std::string& password = "") {
        SCOPED_TRACE(c.name);
        const auto out = socks_connect(ports_.at(c.inbound), user.empty() ? user_ : user,
                                       password.empty() ? password_ : password, c.host, c.port);
        ASSERT_EQ(out.stage, Stage::Replied);
        EXPECT_EQ(out.reply, c.reply);
        if (c.reply == 0) {
            // The greeting shows which echo server was reached, and the ping shows that data is
            // relayed both ways.
            EXPECT_EQ(read_line(out.connection.get()), c.reached);
            EXPECT_EQ(echo(out.connection.get(), "ping"), "ping");
        }
    }

    // The tunnel document on fresh ports, started as `core` and listening.
    void start_tunnel(const std::string& core) {
        Json doc = tunnel_document();
        give_port(doc, "/inbounds/1/listen_port", "health-in");
        give_port(doc, "/inbounds/2/listen_port", "health-route");
        // Returns only once both inbounds accept connections, so the cases never race the core's
        // start.
        wait_all(start("sing-box", core, doc), {"health-in", "health-route"});
    }

    // The server test's two cores on fresh ports, listening, with their user "checks".
    void start_test_cores() {
        // The test documents' inbounds ask for "checks" and "P", not the tunnel's credentials.
        user_ = "checks";
        password_ = "P";
        Json native = tester_document();
        give_port(native, "/inbounds/0/listen_port", "s0-in");
        give_port(native, "/inbounds/1/listen_port", "s1-in");
        Json xray = xray_document();
        give_port(xray, "/inbounds/0/port", "a");
        give_port(xray, "/inbounds/1/port", "b");
        wait_all(start("sing-box", "checks-native", native), {"s0-in", "s1-in"});
        wait_all(start("xray", "checks", xray), {"a", "b"});
    }

    void wait_all(CoreProcess& core, std::initializer_list<const char*> tags) {
        for (const char* tag : tags) {
            ASSERT_TRUE(core.wait_listening(ports_.at(tag))) << core.output();
        }
    }

    std::string map() const {
        const std::string a = "=127.0.0.1:" + std::to_string(a_.port());
        const std::string b = "=127.0.0.1:" + std::to_string(b_.port());
        return "1.1.1.1:443" + a + ",[" + kV6 + "]:443" + a + ",cp.cloudflare.com:443" + b +
               ",10.0.0.9:80" + b + ",203.0.113.7:443" + a + ",shop.ru.example:443" + a;
    }

    // Members are destroyed in reverse order, so cores_, declared last, stop before the echo
    // servers and the folder go.
    EchoServer a_{"A"};
    EchoServer b_{"B"};
    TempDir root_;
    std::map<std::string, int> ports_;
    std::string user_ = "orvantix";
    std::string password_ = "pw";
    std::vector<std::unique_ptr<CoreProcess>> cores_;
};

TEST_F(RoutingTest, TunnelRoutesByItsRules) {
    // The map is set before the core is launched, so the core starts with it in place.
    ScopedEnv targets("ORVANTIX_STANDIN_MAP", map());
    start_tunnel("sing-box");

    const Case cases[] = {
        {"health inbound always goes to the server", "health-in", "1.1.1.1", 443, 0, "A"},
        {"health inbound carries IPv6", "health-in", kV6, 443, 0, "A"},
        {"a name is mapped as a name", "health-in", "cp.cloudflare.com", 443, 0, "B"},
        {"an unmapped target is refused", "health-in", "192.0.2.1", 443, 0x01},
        {"routed inbound: IPv6 rejected by rule", "health-route", kV6, 443, 0x02},
        {"routed inbound: port 53 taken for DNS", "health-route", "1.1.1.1", 53, 0x02},
        {"routed inbound: private network direct", "health-route", "10.0.0.9", 80, 0, "B"},
        {"routed inbound: public target", "health-route", "1.1.1.1", 443, 0, "A"},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

TEST_F(RoutingTest, DeadServerLeavesOnlyTheDirectRoutes) {
    ScopedEnv targets("ORVANTIX_STANDIN_MAP", map());
    // Upper case against the document's "v.example": the dead list must match server names in any
    // case.
    ScopedEnv dead("ORVANTIX_STANDIN_DEAD", "V.example");
    start_tunnel("sing-box");

    // With the server dead every route through it gets 0x05, while direct routes and bypasses
    // still reach their targets.
    const Case cases[] = {
        {"health inbound", "health-in", "1.1.1.1", 443, 0x05},
        {"health inbound, private target", "health-in", "10.0.0.9", 80, 0x05},
        {"routed public target goes to the server", "health-route", "1.1.1.1", 443, 0x05},
        {"routed private target", "health-route", "10.0.0.9", 80, 0, "B"},
        {"bypass network", "health-route", "203.0.113.7", 443, 0, "A"},
        {"bypass domain suffix", "health-route", "shop.ru.example", 443, 0, "A"},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

TEST_F(RoutingTest, InboundsAskForTheirOwnCredentials) {
    // No map is set; the only target used is on loopback.
    start_tunnel("capability");

    // A wrong password and a wrong user are both refused at the authentication step.
    EXPECT_EQ(socks_connect(ports_["health-in"], "orvantix", "wrong", "127.0.0.1", 1).stage,
              Stage::AuthRefused);
    EXPECT_EQ(socks_connect(ports_["health-in"], "other", "pw", "127.0.0.1", 1).stage,
              Stage::AuthRefused);
    // Offering no authentication at all is refused at the method step, so the inbound accepts only
    // the password method.
    EXPECT_EQ(socks_connect(ports_["health-in"], "", "", "127.0.0.1", 1).stage,
              Stage::MethodRefused);
    // A loopback target needs no map.
    expect({"loopback target", "health-in", "127.0.0.1", a_.port(), 0, "A"});
}

class XrayHopTest : public RoutingTest {
  protected:
    // The Xray core with one entry "proxy" and the sing-box tunnel whose "proxy" hops to it.
    void start_pair(const std::string& hop_password = "pw") {
        // The Xray document is cut to its first entry: the second inbound, outbound and rule are
        // erased together so that every inbound keeps a rule.
        Json xray = xray_document();
        xray["inbounds"].erase(1);
        xray["outbounds"].erase(1);
        xray["routing"]["rules"].erase(1);
        xray["inbounds"][0]["tag"] = "proxy";
        xray["outbounds"][0]["tag"] = "proxy";
        // The rule is rewritten for the new "proxy" tags, so that it refers to the inbound and
        // outbound of that name.
        xray["routing"]["rules"][0] =
            Json::parse(R"({"type": "field", "inboundTag": ["proxy"], "outboundTag": "proxy"})");
        // These match the tunnel's SOCKS hop unless start_pair gets another password.
        xray["inbounds"][0]["settings"]["accounts"][0] = {{"user", "orvantix"}, {"pass", "pw"}};
        give_port(xray, "/inbounds/0/port", "proxy");
        // The Xray core is started and waited on first, so the tunnel's outbound finds its port
        // listening.
        auto& xray_core = start("xray", "xray", xray);
        wait_all(xray_core, {"proxy"});

        Json tunnel = xray_tunnel_document();
        tunnel["outbounds"][0]["server_port"] = ports_["proxy"];
        tunnel["outbounds"][0]["password"] = hop_password;
        give_port(tunnel, "/inbounds/1/listen_port", "health-in");
        give_port(tunnel, "/inbounds/2/listen_port", "health-route");
        auto& tunnel_core = start("sing-box", "sing-box", tunnel);
        // Only health-in is awaited because the hop cases use no other inbound.
        wait_all(tunnel_core, {"health-in"});
    }
};

TEST_F(XrayHopTest, SocksOutboundHopsToTheXrayCore) {
    ScopedEnv targets("ORVANTIX_STANDIN_MAP", map());
    start_pair();
    expect({"address", "health-in", "1.1.1.1", 443, 0, "A"});
    expect({"name passed on", "health-in", "cp.cloudflare.com", 443, 0, "B"});
    expect({"IPv6 passed on", "health-in", kV6, 443, 0, "A"});
}

TEST_F(XrayHopTest, HopWithOtherCredentialsFails) {
    ScopedEnv targets("ORVANTIX_STANDIN_MAP", map());
    start_pair("stale");
    // The hop's authentication fails inside the tunnel, and the tunnel answers the client with
    // 0x01.
    expect({"refused by the Xray core", "health-in", "1.1.1.1", 443, 0x01});
}

TEST_F(XrayHopTest, RefusalsOfTheXrayCoreComeBackThroughTheHop) {
    ScopedEnv targets("ORVANTIX_STANDIN_MAP", map());
    // The Xray core refuses IPv6 with 0x04, and the tunnel passes that code back unchanged.
    ScopedEnv no_ipv6("ORVANTIX_STANDIN_NO_IPV6", "1");
    start_pair();
    expect({"IPv6 refused", "health-in", kV6, 443, 0x04});
    expect({"IPv4 still goes", "health-in", "1.1.1.1", 443, 0, "A"});
}

TEST_F(XrayHopTest, DeadXrayServerRefusesThroughTheHop) {
    ScopedEnv targets("ORVANTIX_STANDIN_MAP", map());
    // The REALITY server of the Xray entry; its death comes back through the hop as 0x05.
    ScopedEnv dead("ORVANTIX_STANDIN_DEAD", "x.example");
    start_pair();
    expect({"dead", "health-in", "1.1.1.1", 443, 0x05});
}

TEST_F(RoutingTest, EachTestInboundLeavesThroughItsOwnServer) {
    ScopedEnv targets("ORVANTIX_STANDIN_MAP", map());
    // One server of each core is dead, so each inbound's result shows that it leaves through its
    // own server only.
    ScopedEnv dead("ORVANTIX_STANDIN_DEAD", "h.example,y.example");
    start_test_cores();

    const Case cases[] = {
        {"Hysteria2 server dead", "s0-in", "1.1.1.1", 443, 0x05},
        {"VLESS server alive", "s1-in", "1.1.1.1", 443, 0, "A"},
        {"Xray REALITY server alive", "a", "1.1.1.1", 443, 0, "A"},
        {"Xray gRPC server dead", "b", "1.1.1.1", 443, 0x05},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

TEST_F(RoutingTest, EntryForOneServerComesBeforeTheEntryForAll) {
    const std::string to_b = "=127.0.0.1:" + std::to_string(b_.port());
    ScopedEnv targets("ORVANTIX_STANDIN_MAP",
                      map() + ",W.example@1.1.1.1:443" + to_b + ",x.example@1.1.1.1:443" + to_b);
    start_test_cores();

    const Case cases[] = {
        {"other server keeps the common entry", "s0-in", "1.1.1.1", 443, 0, "A"},
        {"server named in any case", "s1-in", "1.1.1.1", 443, 0, "B"},
        {"other target of that server", "s1-in", "cp.cloudflare.com", 443, 0, "B"},
        {"Xray server", "a", "1.1.1.1", 443, 0, "B"},
    };
    for (const auto& c : cases) {
        expect(c);
    }
}

}  // namespace
}  // namespace orvantix::stand_in::testing
