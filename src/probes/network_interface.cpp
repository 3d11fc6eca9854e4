/*
 * Finds the physical interface of the IPv4 default route. physical_interface reads the main
 * routing table through RouteNetlink, then passes the rows to choose_interface along with two
 * lookups that classify and name each row's outgoing interface. A type comes from the kernel's ARP
 * hardware type, refined by sysfs markers for wireless and WWAN devices. Both lookups share one
 * per-call cache, so each interface index is asked over netlink at most once.
 */
#include "probes/network_interface.h"

#include <linux/if_arp.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/errors.h"
#include "probes/network_interface_netlink.h"

namespace orvantix::network_interface {

namespace {

constexpr const char* kNoRoutes = "Нет доступного сетевого подключения";
constexpr const char* kNoPhysical = "Нет подключения Ethernet, Wi-Fi или мобильной сети";

#ifndef ARPHRD_RAWIP
// Defined only when the kernel headers lack it, so the raw-IP case below compiles either way.
#define ARPHRD_RAWIP 519
#endif

bool qualifies(int type) {
    return type == kTypeEthernet || type == kTypePpp || type == kTypeWifi || type == kTypeMobile ||
           type == kTypeMobile2;
}

bool is_wireless(const std::string& name) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    return std::filesystem::exists("/sys/class/net/" + name + "/wireless", ec);
}

bool is_wwan(const std::string& name) {
    // A missing uevent file fails the first getline and gives false; only an exact whole-line
    // match counts.
    std::ifstream uevent("/sys/class/net/" + name + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wwan") {
            return true;
        }
    }
    return false;
}

}  // namespace

int interface_type(unsigned arphrd, bool wireless, bool wwan) {
    // WWAN overrides the hardware type, so a WWAN device reporting ARPHRD_ETHER is Mobile, not
    // Ethernet.
    if (wwan) {
        return kTypeMobile;
    }
    switch (arphrd) {
        case ARPHRD_ETHER:
            return wireless ? kTypeWifi : kTypeEthernet;
        case ARPHRD_PPP:
            return kTypePpp;
        case ARPHRD_RAWIP:
            return kTypeMobile;
        case ARPHRD_LOOPBACK:
            return kTypeLoopback;
        case ARPHRD_NONE:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
            return kTypeTunnel;
        default:
            return kTypeOther;
    }
}

NetworkInterface choose_interface(
    const std::vector<RouteRow>& rows, const std::function<std::optional<int>(int index)>& if_type,
    const std::function<std::optional<std::string>(int index)>& if_name) {
    if (rows.empty()) {
        throw OsError(kNoRoutes);
    }
    std::optional<NetworkInterface> best;
    for (const RouteRow& row : rows) {
        if (row.dest != 0 || row.mask != 0 || row.next_hop == 0) {
            continue;
        }
        const auto type = if_type(row.index);
        if (!type || !qualifies(*type)) {
            continue;
        }
        auto name = if_name(row.index);
        if (!name) {
            continue;
        }
        // Cuts the name at its first NUL; when there is none, find gives npos and min keeps the
        // whole size.
        name->resize(std::min(name->size(), name->find('\0')));
        // Strictly lower: among equal metrics the first in table order stays.
        if (!best || row.metric < best->metric) {
            // Metrics 600 then 100 pick the second row; 100 then 100 keep the first.
            best = NetworkInterface{row.index, std::move(*name), row.metric};
        }
    }
    if (!best) {
        throw OsError(kNoPhysical);
    }
    return *best;
}

NetworkInterface physical_interface() {
    detail::RouteNetlink netlink;
    const std::vector<RouteRow> rows = netlink.ipv4_main_routes();
    // One lookup per interface serves both questions of the chooser.
    std::map<int, std::optional<detail::LinkInfo>> links;
    // Failed lookups are cached as nullopt too, so the second callable does not ask again. The
    // returned reference stays valid because std::map nodes never move on emplace.
    const auto link = [&](int index) -> const std::optional<detail::LinkInfo>& {
        auto it = links.find(index);
        if (it == links.end()) {
            it = links.emplace(index, netlink.link(index)).first;
        }
        return it->second;
    };
    return choose_interface(
        rows,
        [&](int index) -> std::optional<int> {
            const auto& info = link(index);
            if (!info) {
                return std::nullopt;
            }
            return interface_type(info->arphrd, is_wireless(info->name), is_wwan(info->name));
        },
        [&](int index) -> std::optional<std::string> {
            const auto& info = link(index);
            if (!info) {
                return std::nullopt;
            }
            return info->name;
        });
}

}  // namespace orvantix::network_interface
