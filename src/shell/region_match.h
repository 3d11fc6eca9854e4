// Which servers lie in a region as the bridge stores it: `selected_region` is taken from the
// settings file unchecked, so it may be any JSON value.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "foundation/vless.h"
#include "supervision/region_policy.h"

namespace orvantix::client_app {

// Whether `server` lies in `region`; a region that is not a text holds no server.
inline bool in_region(const vless::VlessServer& server, const json::Json& region) {
    return region.is_string() &&
           region_policy::region_id(server) == region.get_ref<const std::string&>();
}

// Whether any server lies in `region`; stops at the first that does.
inline bool region_listed(const std::vector<vless::VlessServer>& servers,
                          const json::Json& region) {
    return std::any_of(servers.begin(), servers.end(),
                       [&](const vless::VlessServer& s) { return in_region(s, region); });
}

}  // namespace orvantix::client_app
