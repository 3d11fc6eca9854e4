// What /proc tells of another process, for test checks.
#pragma once

#include <sys/types.h>

namespace orvantix::testing {

// The parent of `pid` from /proc/<pid>/stat; -1 once the process is gone.
pid_t parent_of(pid_t pid);

}  // namespace orvantix::testing
