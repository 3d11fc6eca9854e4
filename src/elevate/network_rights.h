// Turning the root process that pkexec started into the user's process with network rights.
#pragma once

#include <linux/capability.h>

#include <string>

#include "platform/user_account.h"

namespace orvantix::elevate {

// The capabilities the client keeps: enough for a tunnel device, routes, firewall rules, raw
// sockets and low ports, for the client and every core it starts.
inline constexpr int kNetworkCapabilities[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

// Becomes `user`: supplementary groups, then gid, then uid (real, effective, saved), keeping
// only kNetworkCapabilities, which end up in the effective, permitted, inheritable and ambient
// sets, so they survive the exec of a program without file capabilities and pass on to its
// children. The calling process must be single-threaded and run as root. False, with the reason
// in `error`, when a step fails; the process must not go on to run anything then.
bool become_user_with_network_rights(const platform::UserAccount& user, std::string& error);

}  // namespace orvantix::elevate
