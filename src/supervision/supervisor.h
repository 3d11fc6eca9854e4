// The connection supervisor as the script bridge drives it. ConnectionManager is the real one;
// bridge tests put a recorder in its place.
#pragma once

#include <string>
#include <vector>

#include "base/json_text.h"
#include "foundation/vless.h"

namespace orvantix::connection_manager {

class Supervisor {
  public:
    virtual ~Supervisor() = default;

    // Cancels the current request and makes a new one; returns at once. Does nothing once closed.
    virtual void connect(const vless::VlessServer& server, bool bypass,
                         std::vector<vless::VlessServer> candidates = {},
                         std::string region = {}) = 0;
    // Cancels and forgets the current request; returns at once.
    virtual void disconnect() = 0;
    // A copy of the state record: phase, connected, desired, ms, active_server, detail, retry_in,
    // then region, candidate and candidates once an attempt was published, then the quality
    // fields. Never fails.
    virtual json::Json snapshot() = 0;
    // Ends the supervisor for good (shut-down); blocks for a bounded time.
    virtual void close() = 0;
};

}  // namespace orvantix::connection_manager
