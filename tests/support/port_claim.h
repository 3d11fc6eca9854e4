// Loopback ports for test cores, claimed across every test process of the machine.
#pragma once

#include <filesystem>

namespace orvantix::testing {

// A free loopback port below the kernel's ephemeral range, claimed for the rest of this process
// by a lock on a file named after it in `shared` (made where missing: open to all and sticky, as
// /tmp itself, so that every user's runs claim in one place; where it is not, such as left by
// hand or by an older run, or where no file in it can be opened, the claims go to a folder of
// this user's own beside it, `shared` followed by "-<uid>"). Another user's claim file is read,
// never written; a claim file that cannot be opened is skipped. Throws std::runtime_error when no
// port can be claimed.
int claim_test_port(const std::filesystem::path& shared);

// The folder the test cores' ports are claimed in: "orvantix-test-ports" in the temporary folder.
std::filesystem::path test_port_claims();

}  // namespace orvantix::testing
