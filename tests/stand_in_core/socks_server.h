// The stand-in core's data plane: SOCKS5 (RFC 1928 CONNECT, RFC 1929 user name and password)
// on the local inbounds, each accepted connection on a thread of its own, routed by the plan.
// Outbounds reach targets only through the test's loopback map; the sing-box "socks" outbound
// makes a real SOCKS5 hop.
#pragma once

#include "behaviour.h"
#include "plan.h"

namespace orvantix::stand_in {

// A listening socket on 127.0.0.1:`port`; throws std::runtime_error with the system's message.
int listen_on(int port);

// Accepts on `fd` until the process ends. `plan` and `behaviour` must live as long.
void serve(int fd, const Listener& listener, const Plan& plan, const Behaviour& behaviour);

}  // namespace orvantix::stand_in
