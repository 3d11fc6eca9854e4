// Regions of servers: the region of each server, the region list of the page, and the order in
// which a region's servers are tried. Pure functions; any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/vless.h"
#include "supervision/server_result.h"

namespace orvantix::region_policy {

// One service endpoint that belongs to a region whatever its name says.
struct EndpointRegion {
    std::string_view digest;  // endpoint_key of the endpoint
    std::string_view region;  // region id; an empty one is ignored
};
using EndpointRegions = std::span<const EndpointRegion>;

// Deployment data that comes with the service's configuration; none is built in.
inline constexpr std::array<EndpointRegion, 0> ENDPOINT_REGIONS{};

// SHA-256 (64 lower-case hexadecimal digits) of the lower-cased address, ":" and the port.
std::string endpoint_key(const vless::VlessServer& server);

// The first rule that applies: the endpoint table; a Hysteria2 server -> code + "-Hy2"; a name
// with the word "БС" or "BS" in any case -> code + "2"; the upper-case country code;
// "OTHER-" + the first 12 digits of endpoint_key. The code is the upper-case `iso2`, "OTHER"
// when it is empty.
std::string region_id(const vless::VlessServer& server,
                      EndpointRegions endpoints = ENDPOINT_REGIONS);

// [{"id", "label", "iso2", "indices"}] in order of each region's first server; the first server
// of a region fixes its label and country code, unless the region has a built-in label.
nlohmann::ordered_json regions(const std::vector<vless::VlessServer>& servers,
                               EndpointRegions endpoints = ENDPOINT_REGIONS);

// The servers without repeated identities (the place of the first, the record of the last),
// ordered by: available / untested / failed, `last_good` first, more passed probes, lower ms,
// then identity.
std::vector<vless::VlessServer> rank(const std::vector<vless::VlessServer>& servers,
                                     const server_tester::ServerResults& checks = {},
                                     std::string_view last_good = {});

}  // namespace orvantix::region_policy
