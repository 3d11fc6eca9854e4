// Where the stand-in core's outbounds "reach" a target: only loopback endpoints, given by the
// test as "host:port=127.0.0.1:port" entries ("[v6]:port" for IPv6 literals), joined by commas.
// An entry "server@host:port=..." applies only to the outbounds of that server and comes before
// an entry for every server, so that servers of one document can see different targets.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "addresses.h"

namespace orvantix::stand_in {

struct Endpoint {
    IpAddress address;
    int port = 0;
};

class TargetMap {
  public:
    // Throws std::invalid_argument naming the bad entry; every endpoint must be loopback.
    static TargetMap parse(std::string_view spec);

    // The loopback endpoint for `host` (an IP literal or a name) and `port` as the outbound of
    // `server` (empty for "direct") reaches it: the one mapped for that server, else the one
    // mapped for every server, else the target itself when it is a loopback literal; nothing
    // otherwise.
    std::optional<Endpoint> find(std::string_view server, std::string_view host, int port) const;

  private:
    std::map<std::string, Endpoint> entries_;
};

// The text a host is compared by: an IP literal's canonical form, a name in lower case.
std::string normalise_host(std::string_view host);

}  // namespace orvantix::stand_in
