// The physical network interface that carries the machine's IPv4 default route. The tunnel's own
// connections and every server test are bound to its name, so that they leave by the real uplink
// whatever routes a VPN has installed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvantix::network_interface {

struct NetworkInterface {
    int index = 0;
    std::string name;
    std::int64_t metric = 0;
    bool operator==(const NetworkInterface&) const = default;
};

// One row of the IPv4 routing table (one next hop of a route). Only zero or non-zero matters
// for the addresses.
struct RouteRow {
    std::uint32_t dest = 0;
    std::uint32_t mask = 0;
    std::uint32_t next_hop = 0;
    int index = 0;
    std::int64_t metric = 0;
};

// Interface types of the chooser. Only Ethernet, PPP, Wi-Fi and the two mobile broadband types
// qualify; tunnels, loopback and everything else never do.
inline constexpr int kTypeOther = 1;
inline constexpr int kTypeEthernet = 6;
inline constexpr int kTypeLoopback = 24;
inline constexpr int kTypePpp = 23;
inline constexpr int kTypeWifi = 71;
inline constexpr int kTypeTunnel = 131;
inline constexpr int kTypeMobile = 243;
inline constexpr int kTypeMobile2 = 244;

// The type of a Linux interface from its ARPHRD_* hardware type, whether it is wireless and
// whether the kernel calls it a WWAN device.
int interface_type(unsigned arphrd, bool wireless, bool wwan);

// The choice over a routing table in table order. A row is a candidate when it is a default
// route through a gateway (dest 0, mask 0, next hop not 0), `if_type` answers a qualifying type
// and `if_name` answers a name; a lookup that answers nullopt only skips the row. The lowest
// metric wins, the first in table order among equals. Throws OsError "Нет доступного сетевого
// подключения" for an empty table and "Нет подключения Ethernet, Wi-Fi или мобильной сети" when
// no row qualifies.
NetworkInterface choose_interface(
    const std::vector<RouteRow>& rows, const std::function<std::optional<int>(int index)>& if_type,
    const std::function<std::optional<std::string>(int index)>& if_name);

// Reads the IPv4 routes of the main routing table and the interfaces anew at every call and
// chooses as above. A table that cannot be read fails with OsError "Не удалось прочитать сетевые
// маршруты" (no second try).
NetworkInterface physical_interface();

}  // namespace orvantix::network_interface
