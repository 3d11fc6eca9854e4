// The server tester's core documents and the check that a server can be tested at all. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "tunnel/xray_config.h"

namespace orvantix::server_tester {

// One tested server: its tag "s<position in the run's list>", its own loopback port and the
// record. The Xray document takes the same three parts.
using TestEntry = xray_config::XrayEntry;

// The tag of the server at `position` in the run's list: "s" and the position in decimal.
std::string entry_tag(std::size_t position);

// The user name of every test inbound; also the core name of the Xray test core.
inline constexpr std::string_view kChecksUser = "checks";

// Builds the entry's test configuration once and throws it away: the Xray document of the entry
// alone (without credentials) for a server that needs Xray, else its sing-box outbound. Throws
// InvalidValueError when the builder refuses, and also for a REALITY server whose public key is
// not 32 bytes in URL-safe Base64 or whose short id is not hex of at most 16 digits: the cores
// refuse such a document at load, which would end the run for every server.
void check_testable(const TestEntry& entry, std::string_view interface_name);

// The sing-box test document: per entry a password-protected mixed inbound "<tag>-in" on its
// port, the server's outbound under the entry's tag bound to `interface_name`, and one rule
// joining the two; the system's resolver as the only DNS server. Passes on the outbound
// builder's InvalidValueError.
json::Json build_native_document(const std::vector<TestEntry>& entries,
                                 std::string_view interface_name, std::string_view password);

}  // namespace orvantix::server_tester
