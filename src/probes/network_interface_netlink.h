// The kernel's routing table and interfaces over a rtnetlink socket.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "probes/network_interface.h"

namespace orvantix::network_interface::detail {

struct LinkInfo {
    std::string name;
    unsigned arphrd = 0;
};

class RouteNetlink {
  public:
    // Throws the socket's OsError when no rtnetlink socket can be opened.
    RouteNetlink();
    ~RouteNetlink();
    RouteNetlink(const RouteNetlink&) = delete;
    RouteNetlink& operator=(const RouteNetlink&) = delete;

    // The IPv4 routes of the main table in dump order, one row per next hop; a route through a
    // next-hop object has no inline gateway and so gets next hop 0. A failed or interrupted dump
    // throws OsError "Не удалось прочитать сетевые маршруты".
    std::vector<RouteRow> ipv4_main_routes();

    // The interface's name and hardware type, or nullopt when the lookup fails (it vanished).
    std::optional<LinkInfo> link(int index);

  private:
    int fd_ = -1;
    unsigned seq_ = 0;
};

}  // namespace orvantix::network_interface::detail
