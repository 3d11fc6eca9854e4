// Starting helper programs of the tests with an argument vector (never a shell).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvantix::testing {

// Starts `argv[0]` (an absolute path) with its output discarded; the pid, or -1.
pid_t spawn_quiet(const std::vector<std::string>& argv);

// Waits for `pid`; its exit status, or -1 when it did not exit normally.
int wait_for_exit(pid_t pid);

}  // namespace orvantix::testing
