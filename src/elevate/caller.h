// The process that asked pkexec for this run: the launcher's parent, started as the user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orvantix::elevate {

// The environment of the parent process (the NUL-separated entries of /proc/<ppid>/environ),
// provided its real uid is `user`. None, with the reason in `error`, when the parent is gone,
// runs as someone else or cannot be read. The parent is held by a pidfd while it is read, so a
// reused process id cannot stand in for it.
std::optional<std::string> caller_environment(uid_t user, std::string& error);

}  // namespace orvantix::elevate
