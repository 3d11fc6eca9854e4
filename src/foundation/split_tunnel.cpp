/*
 * Builds a fresh set of bypass lists for one tunnel start by copying the built-in arrays, as
 * std::string values, into the three vectors.
 */
#include "foundation/split_tunnel.h"

namespace orvantix::split_tunnel {
namespace {

template <std::size_t N>
void append(std::vector<std::string>& out, const std::array<std::string_view, N>& items) {
    out.insert(out.end(), items.begin(), items.end());
}

}  // namespace

BypassLists bypass_lists(bool bypass) {
    BypassLists lists;
    if (bypass) {
        append(lists.domains, DEFAULT_BYPASS_DOMAINS);
    }
    // The always-direct processes go in first, so the default ones follow them.
    append(lists.processes, ALWAYS_BYPASS_PROCESSES);
    if (bypass) {
        append(lists.processes, DEFAULT_BYPASS_PROCESSES);
    }
    append(lists.ips, ALWAYS_BYPASS_IPS);
    return lists;
}

}  // namespace orvantix::split_tunnel
