// The environment the launcher hands to the client it starts with network rights.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/user_account.h"

namespace orvantix::elevate {

// The fixed search path of the client: nothing from the caller decides which programs it finds.
inline constexpr const char* kClientPath = "/usr/local/bin:/usr/bin:/bin";

// True for the variables of the desktop session that pass from the caller to the client:
// display, session bus, locale and the client's own settings. Nothing that loads code into a
// process (LD_*, GTK_MODULES, GIO_*, ...) is among them.
bool is_session_variable(std::string_view name);

// LANG and LC_*.
bool is_locale_variable(std::string_view name);

// Whether a session variable's value may pass: a locale only as pkexec would pass it (printable,
// at most 64 bytes, no '/', '%' or ".."), DBUS_SESSION_BUS_ADDRESS only as a single "unix:path="
// or "unix:abstract=" address; anything else as it is.
bool passes_value(std::string_view name, std::string_view value);

// "NAME=value" entries for the client: the session variables of `caller_environ` (the
// NUL-separated entries of /proc/<pid>/environ) in their order, the first of a repeated name
// only, dropped when its value does not pass; then HOME, USER, LOGNAME and SHELL from `user`'s
// password entry, PATH = kClientPath and the restart marker "ORVANTIX_VPN_RESTARTED=1". Nothing
// else.
std::vector<std::string> client_environment(std::string_view caller_environ,
                                            const platform::UserAccount& user);

}  // namespace orvantix::elevate
