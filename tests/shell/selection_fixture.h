// Server lists for the connect and selection tests, put in place without a load.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace orvantix::client_app::test {

// The records of `links`, in order.
inline std::vector<vless::VlessServer> records(const std::vector<std::string>& links) {
    std::vector<vless::VlessServer> out;
    for (const auto& l : links)
        out.push_back(vless::parse_vless_url(l));
    return out;
}

// Germany ("DE") at 0 and 3, France ("FR") at 1 and 2.
inline std::vector<vless::VlessServer> two_regions() {
    return records({link("de0.example", "Germany"), link("fr1.example", "France"),
                    link("fr2.example", "France"), link("de3.example", "Germany")});
}

// Puts `servers` in place with the selection given.
inline void put_list(JsApi& bridge, std::vector<vless::VlessServer> servers, int selected = 0) {
    auto list = std::make_shared<const std::vector<vless::VlessServer>>(std::move(servers));
    bridge.change_fields([&](JsApi::Fields& f) {
        f.servers = list;
        f.selected = selected;
    });
}

inline std::vector<std::string> addresses(const std::vector<vless::VlessServer>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers)
        out.push_back(s.address);
    return out;
}

}  // namespace orvantix::client_app::test
