// Starting a process that outlives the client and that the client never has to reap.
#pragma once

namespace orvantix::platform::linux_sys {

// Forks a launcher that forks `run` and ends at once, so the started process is reparented and
// never becomes the client's zombie. `run(context, error_pipe)` runs in the grandchild after fork
// (async-signal-safe work only); it ends in exec, or reports errno through report_failure.
// True once the grandchild's exec has succeeded; false when it reported a failure or no process
// could be made.
bool start_detached(void (*run)(const void* context, int error_pipe), const void* context);

// Writes errno to `error_pipe` and ends the process with status 127. Async-signal-safe.
[[noreturn]] void report_failure(int error_pipe);

}  // namespace orvantix::platform::linux_sys
