#include "elevate/client_environment.h"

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
        "LANG",
        "ORVANTIX_VPN_DATA_DIR",
        "API_BASE_URL",
        "SINGBOX_PATH",
    };
    for (const std::string_view allowed : kNames) {
        if (name == allowed) {
            return true;
        }
    }
    return name.size() > 3 && name.starts_with("LC_");
}

std::vector<std::string> client_environment(std::string_view caller_environ,
                                            const platform::UserAccount& user) {
    std::vector<std::string> env;
    std::set<std::string_view> seen;
    while (!caller_environ.empty()) {
        const auto end = caller_environ.find('\0');
        const std::string_view entry = caller_environ.substr(0, end);
        caller_environ.remove_prefix(end == std::string_view::npos ? caller_environ.size()
                                                                   : end + 1);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view name = entry.substr(0, eq);
        if (is_session_variable(name) && seen.insert(name).second) {
            env.emplace_back(entry);
        }
    }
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
