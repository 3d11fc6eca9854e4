// Turning the root process that pkexec started into the user's processes: the client without
// any right, the core host with the network capabilities for its cores.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

#include <string>

#include "platform/user_account.h"

namespace orvantix::elevate {

// The capabilities a core gets: enough for a tunnel device, routes, firewall rules, raw sockets
// and low ports.
inline constexpr int kNetworkCapabilities[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

// Both become `user`: supplementary groups, then gid, then uid (real, effective, saved), and
// check that root is out of reach. The calling process must be single-threaded and run as root.
// False, with the reason in `error`, when a step fails; the process must not go on to run
// anything then.

// With no capability in any set (effective, permitted, inheritable, ambient).
bool become_user_without_rights(const platform::UserAccount& user, std::string& error);

// Keeping kNetworkCapabilities in the permitted set only, and not dumpable: neither the user nor
// any process of the user may trace it or read its memory.
bool become_user_keeping_network_rights(const platform::UserAccount& user, std::string& error);

// The last step of both: true when this process runs as `uid` (real and effective) and root is
// out of reach, tried by becoming root again (a saved uid of root or a capability to change uid
// left behind would allow it), since a way back means a step of the change did not take.
// Otherwise false with the reason in `error`; the process may be root again then and must not go
// on to run anything.
bool root_out_of_reach(uid_t uid, std::string& error);

// For a process of the second kind, right before it execs a core: raises kNetworkCapabilities as
// inheritable and ambient, so that the core runs with them effective. 0, or the errno of the
// step that failed. Async-signal-safe.
int raise_network_rights_for_exec();

}  // namespace orvantix::elevate
