/*
 * Builds the client's environment from the caller's. Only a fixed set of display, session bus,
 * locale and client-setting names is taken over, each value screened by passes_value. The user's
 * own HOME, USER, LOGNAME and SHELL, a fixed PATH and the restart marker are appended.
 * client_environment walks the NUL-separated text once, so the first entry of a repeated name
 * decides.
 */
#include "elevate/client_environment.h"

#include <algorithm>
#include <set>

#include "foundation/runtime_support.h"

namespace orvantix::elevate {

bool is_session_variable(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "DISPLAY",
        "XAUTHORITY",
        "WAYLAND_DISPLAY",
        "XDG_RUNTIME_DIR",
        "DBUS_SESSION_BUS_ADDRESS",
        "XDG_SESSION_TYPE",
        "XDG_CURRENT_DESKTOP",
        "ORVANTIX_VPN_DATA_DIR",
        "API_BASE_URL",
        "SINGBOX_PATH",
    };
    // A linear scan over the ten fixed names; any other name passes only as LANG or LC_*.
    for (const std::string_view allowed : kNames) {
        if (name == allowed) {
            return true;
        }
    }
    return is_locale_variable(name);
}

bool is_locale_variable(std::string_view name) {
    // The size test keeps the bare name "LC_" out.
    return name == "LANG" || (name.size() > 3 && name.starts_with("LC_"));
}

bool passes_value(std::string_view name, std::string_view value) {
    if (is_locale_variable(name)) {
        // What pkexec itself refuses: a locale name that reaches outside the locale folders.
        constexpr std::size_t kMaxLocale = 64;
        // "en_US.UTF-8" passes; "../x", "a/b", "%s", a value with a space or control byte, or one
        // over 64 bytes fails.
        return value.size() <= kMaxLocale && value.find('/') == std::string_view::npos &&
               value.find('%') == std::string_view::npos &&
               value.find("..") == std::string_view::npos &&
               std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    }
    if (name == "DBUS_SESSION_BUS_ADDRESS") {
        // One socket address only: other transports (unixexec:, tcp:) run programs or leave
        // the machine, and a ';' list would fall through to one of them.
        return (value.starts_with("unix:path=") || value.starts_with("unix:abstract=")) &&
               value.find(';') == std::string_view::npos;
    }
    return true;
}

std::vector<std::string> client_environment(std::string_view caller_environ,
                                            const platform::UserAccount& user) {
    std::vector<std::string> env;
    // Holds views into caller_environ's buffer, which stays alive for the whole loop.
    std::set<std::string_view> seen;
    while (!caller_environ.empty()) {
        const auto end = caller_environ.find('\0');
        const std::string_view entry = caller_environ.substr(0, end);
        // The last entry may lack a closing NUL; then the rest is taken whole and the loop ends.
        caller_environ.remove_prefix(end == std::string_view::npos ? caller_environ.size()
                                                                   : end + 1);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view name = entry.substr(0, eq);
        // The name is marked seen before its value is checked, so a refused first value also drops
        // later copies: LANG=../x then LANG=C yields no LANG.
        if (is_session_variable(name) && seen.insert(name).second &&
            passes_value(name, entry.substr(eq + 1))) {
            env.emplace_back(entry);
        }
    }
    // None of these appended names is a session variable, so they never appear twice.
    env.push_back("HOME=" + user.home);
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
    // An empty shell field means the traditional default.
    env.push_back("SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell));
    env.push_back(std::string("PATH=") + kClientPath);
    env.push_back(std::string(runtime_support::kRestartedEnv) + "=1");
    return env;
}

}  // namespace orvantix::elevate
