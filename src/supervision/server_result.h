// The test result of one server, stored under the server's identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/ordered_map.hpp>

namespace orvantix::server_tester {

// A measured server has every field; a server whose test configuration cannot be built has no
// `ms`, `available` false, no `passed`, no `attempts` and the detail "Несовместимый сервер".
struct ServerResult {
    std::optional<std::int64_t> ms;  // the smallest latency of the successful probes
    bool available = false;          // at least one probe succeeded
    std::optional<int> passed;       // successful probes, 0 to 2
    std::optional<int> attempts;     // always 2 when measured
    std::string detail;

    bool operator==(const ServerResult&) const = default;
};

// Identity -> result, in insertion order; storing under an existing identity keeps its place.
using ServerResults = nlohmann::ordered_map<std::string, ServerResult>;

}  // namespace orvantix::server_tester
