// The result of one tunnel health check: a value record, compared field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json_text.h"

namespace orvantix::net_probe {

struct Health {
    explicit Health(bool ok, std::optional<std::int64_t> ms = std::nullopt, std::string reason = {},
                    std::optional<json::Json> probe = std::nullopt)
        : ok(ok), ms(ms), reason(std::move(reason)), probe(std::move(probe)) {}

    bool ok;
    // Latency of the successful request; also kept when only the DNS probe failed.
    std::optional<std::int64_t> ms;
    // Why the check failed, a sentence for the user, or "cancelled"; empty when `ok`.
    std::string reason;
    // The routed check's report when that check succeeded.
    std::optional<json::Json> probe;

    bool operator==(const Health&) const = default;
};

}  // namespace orvantix::net_probe
