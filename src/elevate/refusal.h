// How the programs that pkexec runs as root refuse: the reason on standard error after the
// program's name, and pkexec's own status for "not authorised", so that the asking client knows
// that nothing was started and goes on instead of waiting for a copy that never comes.
#pragma once

#include <string>

namespace orvantix::elevate {

inline constexpr int kRefused = 127;

// Prints "<program>: <reason>" on standard error; returns kRefused.
int refuse(const char* program, const std::string& reason);

}  // namespace orvantix::elevate
