// A program that pkexec runs as root, as the user starts it: asks pkexec to run it again as root.
#pragma once

namespace orvantix::elevate {

// Runs `elevator` (pkexec) with this executable's absolute path and `args` (null-terminated)
// as its child, never through a shell, waits for it and returns its exit status, or 128 + the
// signal that ended it. Descriptor 3, when open, passes to the elevator and this process closes
// its own copy at once: whoever watches it learns when the prompt is over. Every other
// descriptor above 2 stays behind. 127 when the elevator could not be started, with the reason on
// standard error after `name`.
int run_through_elevator(const char* name, const char* elevator, char* const* args);

}  // namespace orvantix::elevate
