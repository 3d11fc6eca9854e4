// Named mutexes of the login session: only their existence under a name matters.
#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace orvantix::platform {

// Three outcomes: made (a handle, not already_exists), held by another (a handle,
// already_exists) or failed (no handle, `error` says why).
struct NamedMutex {
    UniqueFd handle;              // empty when the mutex could not be opened or made
    bool already_exists = false;  // another open handle held the name already
    // Why there is no handle, in Russian for the user: the folder, the file and the system's
    // reason. Empty whenever there is a handle.
    std::string error;
};

// Opens or makes the mutex `name` ("Local\<name>" or "<name>", no slashes in <name>). The name
// exists while any handle to it is open in any process of the same user session (an elevated
// copy that is given the session's XDG_RUNTIME_DIR included); closing the handle, or the end of
// its process, lets go of it. Never throws: a failure gives an empty handle and its reason.
//
// Linux: a lock file "<name>.lock" in $XDG_RUNTIME_DIR (else /run/user/<uid>, else a private
// /tmp/orvantix-<uid>), held with a shared flock for as long as the handle lives.
NamedMutex open_named_mutex(std::string_view name) noexcept;

}  // namespace orvantix::platform
