// The one-line reasons that one program passes to another or shows to the user: why a launcher
// refused, why polkitd gave no grant, why a rule program failed, why a logon start has no rights.
#pragma once

#include <cstddef>

namespace orvantix::platform {

// The longest reason, in bytes: whole lines of a few short messages, within a log line and the
// page's notice.
inline constexpr std::size_t kReasonLineMax = 300;

}  // namespace orvantix::platform
