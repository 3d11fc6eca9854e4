// A core host serving in a child process of the caller, as the launcher starts one beside a
// client (without the change of identity, which needs root and pkexec's parent).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "elevate/core_host.h"
#include "platform/unique_fd.h"

namespace orvantix::testing {

struct CoreHostProcess {
    pid_t pid = -1;
    platform::UniqueFd link;  // the client's end of the socket pair
};

// Forks the host on the calling thread (so in its network namespace); `setup` is made by the
// caller beforehand, since the child of a process with threads may take none of their locks.
// The host ends once every copy of `link` is closed. With `reap` a detached thread reaps it,
// else the caller does. Throws std::runtime_error when the process cannot be made.
CoreHostProcess start_core_host_process(const elevate::CoreHostSetup& setup, bool reap);

// This process's environment as "NAME=value" entries: the stand-in cores take their
// instructions from it.
std::vector<std::string> current_environment();

}  // namespace orvantix::testing
