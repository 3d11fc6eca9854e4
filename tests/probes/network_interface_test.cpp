/*
 * Tests the choice of the physical uplink from the IPv4 routing table. choose_interface gets
 * hand-built RouteRow lists plus two lookups, index to type and index to name, both backed by an
 * Interfaces map; the result or error message is flattened to one string. interface_type is
 * checked for how it maps Linux ARPHRD codes and the wireless and wwan flags. physical_interface
 * is checked on the host only for the form of its answer. It is checked more closely inside a
 * private network namespace, where veth links and routes are added with ip commands before each
 * lookup.
 */
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "probes/network_interface.h"
#include "support/net/private_netns.h"

namespace orvantix::network_interface {
namespace {

// The cases below show kNoRoutes for an empty table and kNoPhysical when rows exist but none
// qualifies.
constexpr const char* kNoRoutes = "Нет доступного сетевого подключения";
constexpr const char* kNoPhysical = "Нет подключения Ethernet, Wi-Fi или мобильной сети";

// Interfaces by index: type and name; an index that is missing has vanished.
using Interfaces = std::map<int, std::pair<int, std::string>>;

// Fields in order: destination, mask, next hop, interface index, metric. The nonzero default next
// hop keeps the row from being on-link.
RouteRow default_route(int index, std::int64_t metric, std::uint32_t next_hop = 0x0a000001) {
    return RouteRow{0, 0, next_hop, index, metric};
}

// The choice, or the message it fails with.
std::string choose(const std::vector<RouteRow>& rows, const Interfaces& interfaces) {
    try {
        const NetworkInterface chosen = choose_interface(
            rows,
            [&](int index) -> std::optional<int> {
                const auto it = interfaces.find(index);
                return it == interfaces.end() ? std::nullopt : std::optional(it->second.first);
            },
            [&](int index) -> std::optional<std::string> {
                const auto it = interfaces.find(index);
                return it == interfaces.end() ? std::nullopt : std::optional(it->second.second);
            });
        return chosen.name + "/" + std::to_string(chosen.index) + "/" +
               std::to_string(chosen.metric);
    } catch (const OsError& e) {
        return e.what();
    }
}

TEST(ChooseInterface, TheRulesOfTheChoice) {
    const Interfaces ifs = {
        {1, {kTypeEthernet, "eth0"}},
        {2, {kTypeWifi, "wlan0"}},
        {3, {kTypeTunnel, "tun0"}},
        {4, {kTypePpp, "ppp0"}},
        {5, {kTypeMobile, "wwan0"}},
        {6, {kTypeMobile2, "wwan1"}},
        {7, {kTypeLoopback, "lo"}},
        {8, {kTypeOther, "other"}},
        {9, {kTypeEthernet, "eth1"}},
        {10, {kTypeWifi, std::string(256, 'w')}},
        {11, {kTypeEthernet, std::string("eth\0tail", 8)}},
    };
    // A row qualifies only with zero destination, zero mask and a nonzero next hop, on an
    // Ethernet, Wi-Fi, PPP or mobile interface. Lowest metric wins, and the earlier row wins a
    // tie: eth1 at 25 comes before eth0 at 25, giving eth1/9/25. Names are kept whole at 256
    // characters and cut at the first NUL.
    const struct {
        const char* name;
        std::vector<RouteRow> rows;
        std::string chosen;
    } cases[] = {
        {"lowest metric", {default_route(2, 35), default_route(1, 25)}, "eth0/1/25"},
        {"first among equals", {default_route(9, 25), default_route(1, 25)}, "eth1/9/25"},
        {"same interface twice", {default_route(1, 30), default_route(1, 20)}, "eth0/1/20"},
        {"tunnel never qualifies", {default_route(3, 1), default_route(2, 35)}, "wlan0/2/35"},
        {"on-link default never qualifies",
         {default_route(1, 1, 0), default_route(2, 35)},
         "wlan0/2/35"},
        {"mask not zero ignored",
         {RouteRow{0, 0x80000000, 1, 1, 1}, RouteRow{0x80000000, 0x80000000, 1, 1, 1},
          default_route(2, 50)},
         "wlan0/2/50"},
        {"destination not zero ignored",
         {RouteRow{0x0a000000, 0, 1, 1, 1}, default_route(2, 9)},
         "wlan0/2/9"},
        {"vanished interface skipped", {default_route(99, 1), default_route(2, 35)}, "wlan0/2/35"},
        {"ppp", {default_route(4, 7)}, "ppp0/4/7"},
        {"mobile", {default_route(5, 7)}, "wwan0/5/7"},
        {"mobile 2", {default_route(6, 7)}, "wwan1/6/7"},
        {"long name whole", {default_route(10, 7)}, std::string(256, 'w') + "/10/7"},
        {"name up to its NUL", {default_route(11, 7)}, "eth/11/7"},
        {"only unqualified rows",
         {default_route(3, 1), default_route(7, 1), default_route(8, 1), default_route(1, 1, 0),
          RouteRow{0x0a000000, 0xff000000, 1, 1, 1}},
         kNoPhysical},
        {"empty table", {}, kNoRoutes},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose(c.rows, ifs), c.chosen) << c.name;
    }
}

TEST(ChooseInterface, LinuxHardwareTypes) {
    // Ethernet with the wireless flag is Wi-Fi. ARPHRD_NONE is mobile only with the wwan flag and
    // a tunnel otherwise. GRE and SIT are tunnels, and InfiniBand is other.
    const struct {
        unsigned arphrd;
        bool wireless, wwan;
        int type;
    } cases[] = {
        {ARPHRD_ETHER, false, false, kTypeEthernet},
        {ARPHRD_ETHER, true, false, kTypeWifi},
        {ARPHRD_PPP, false, false, kTypePpp},
        {519 /* raw IP */, false, false, kTypeMobile},
        {ARPHRD_NONE, false, true, kTypeMobile},
        {ARPHRD_NONE, false, false, kTypeTunnel},
        {ARPHRD_LOOPBACK, false, false, kTypeLoopback},
        {ARPHRD_IPGRE, false, false, kTypeTunnel},
        {ARPHRD_SIT, false, false, kTypeTunnel},
        {ARPHRD_INFINIBAND, false, false, kTypeOther},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interface_type(c.arphrd, c.wireless, c.wwan), c.type) << c.arphrd;
    }
}

TEST(PhysicalInterface, AnswersOrFailsWithItsMessageOnThisMachine) {
    // The machine's own table is whatever it is; only the form of the answer is checked.
    try {
        const NetworkInterface found = physical_interface();
        EXPECT_FALSE(found.name.empty());
        EXPECT_GT(found.index, 0);
    } catch (const OsError& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message == kNoRoutes || message == kNoPhysical) << message;
    }
}

// The netlink reader against routes set up in a private network namespace: veth pairs stand in
// for Ethernet uplinks. Only routes are configured; no packet is sent.
class PhysicalInterfaceInNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test is skipped, with the reason, where a private namespace cannot be created.
        std::string why;
        ns = testing::PrivateNetns::create(&why);
        if (!ns) {
            GTEST_SKIP() << "skipped: " << why;
        }
    }
    void uplink(const std::string& name, const std::string& cidr) {
        // Creates a veth pair named name and name plus "p", brings both up and addresses only
        // name. This gives a connected route but no default.
        ns->ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
        ns->ip({"link", "set", name, "up"});
        ns->ip({"link", "set", name + "p", "up"});
        ns->ip({"addr", "add", cidr, "dev", name});
    }
    std::string lookup() {
        std::string out;
        // The lookup runs inside the namespace. if_nametoindex is also called there, so the
        // returned index must match the namespace's own index for that name.
        ns->run([&] {
            try {
                const NetworkInterface found = physical_interface();
                out = found.name + "/" + std::to_string(found.metric);
                EXPECT_EQ(static_cast<unsigned>(found.index), ::if_nametoindex(found.name.c_str()));
            } catch (const OsError& e) {
                out = e.what();
            }
        });
        return out;
    }
    std::unique_ptr<testing::PrivateNetns> ns;
};

TEST_F(PhysicalInterfaceInNamespace, ChoosesTheDefaultRouteOfTheMainTable) {
    EXPECT_EQ(lookup(), kNoRoutes);  // only loopback, nothing in the main table

    uplink("ovx-a", "10.1.0.1/24");
    uplink("ovx-b", "10.2.0.1/24");
    EXPECT_EQ(lookup(), kNoPhysical);  // connected routes only

    ns->ip({"route", "add", "default", "via", "10.1.0.2", "dev", "ovx-a", "metric", "35"});
    ns->ip({"route", "add", "default", "via", "10.2.0.2", "dev", "ovx-b", "metric", "25"});
    // Both defaults qualify; ovx-b's metric of 25 beats ovx-a's 35.
    EXPECT_EQ(lookup(), "ovx-b/25");

    // What a VPN installs never wins: an on-link default, the two halves of the address space,
    // and default routes in a table of its own.
    ns->ip({"route", "add", "default", "dev", "ovx-a", "metric", "1"});
    ns->ip({"route", "add", "0.0.0.0/1", "via", "10.1.0.2", "dev", "ovx-a", "metric", "1"});
    ns->ip({"route", "add", "128.0.0.0/1", "via", "10.1.0.2", "dev", "ovx-a", "metric", "1"});
    ns->ip({"route", "add", "default", "via", "10.1.0.2", "dev", "ovx-a", "metric", "1", "table",
            "100"});
    EXPECT_EQ(lookup(), "ovx-b/25");

    // An ordinary default via a gateway in the main table, at metric 5, beats 25.
    ns->ip({"route", "add", "default", "via", "10.1.0.2", "dev", "ovx-a", "metric", "5"});
    EXPECT_EQ(lookup(), "ovx-a/5");
}

TEST_F(PhysicalInterfaceInNamespace, EveryNextHopOfAMultipathRouteIsARow) {
    uplink("ovx-a", "10.1.0.1/24");
    uplink("ovx-b", "10.2.0.1/24");
    // The multipath default yields one row per next hop, each at metric 20. Their metrics tie, so
    // the first listed, ovx-b, wins.
    ns->ip({"route", "add", "default", "metric", "20", "nexthop", "via", "10.2.0.2", "dev", "ovx-b",
            "nexthop", "via", "10.1.0.2", "dev", "ovx-a"});
    EXPECT_EQ(lookup(), "ovx-b/20");
}

TEST_F(PhysicalInterfaceInNamespace, TunnelDeviceNeverQualifies) {
    // Creating a tun device needs read and write access to this node.
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "skipped: no /dev/net/tun here";
    }
    uplink("ovx-a", "10.1.0.1/24");
    ns->ip({"route", "add", "default", "via", "10.1.0.2", "dev", "ovx-a", "metric", "35"});
    ns->ip({"tuntap", "add", "dev", "ovx-tun", "mode", "tun"});
    ns->ip({"link", "set", "ovx-tun", "up"});
    ns->ip({"addr", "add", "10.9.0.1/24", "dev", "ovx-tun"});
    // The tun default at metric 1 still loses to ovx-a at 35, because its device type never
    // qualifies.
    ns->ip({"route", "add", "default", "via", "10.9.0.2", "dev", "ovx-tun", "metric", "1"});
    EXPECT_EQ(lookup(), "ovx-a/35");
}

}  // namespace
}  // namespace orvantix::network_interface
