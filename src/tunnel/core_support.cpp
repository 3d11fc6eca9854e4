#include "tunnel/core_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/errors.h"
#include "base/text.h"
#include "platform/core_host.h"
#include "platform/elevation.h"
#include "platform/executable_names.h"
#include "platform/logon_start.h"
#include "platform/node_id.h"
#include "platform/unique_fd.h"

namespace orvantix::vpn_engine {

namespace fs = std::filesystem;

namespace {

std::string strip_value(const std::string& value) {
    if (text::is_valid_utf8(value)) {
        return text::strip(value);
    }
    const char* blanks = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
    const size_t first = value.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

// The path as a path object spells it: repeated and trailing slashes and "." parts dropped.
fs::path path_form(const std::string& value) {
    fs::path out = value.starts_with('/') ? fs::path("/") : fs::path();
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find('/', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        const std::string part = value.substr(start, end - start);
        if (!part.empty() && part != ".") {
            out /= part;
        }
        start = end + 1;
    }
    return out.empty() ? fs::path(".") : out;
}

}  // namespace

namespace detail {

fs::path singbox_path_in(const fs::path& program_dir) {
    const char* raw = std::getenv("SINGBOX_PATH");
    const std::string value = strip_value(raw != nullptr ? raw : "");
    if (!value.empty()) {
        const fs::path p = path_form(value);
        return p.is_absolute() ? p : program_dir / p;
    }
    const fs::path beside = program_dir / platform::kToolsFolder / platform::kSingboxFile;
    const fs::path above =
        program_dir.parent_path() / platform::kToolsFolder / platform::kSingboxFile;
    for (const fs::path& candidate : {beside, above}) {
        std::error_code ec;  // a broken link or a folder we may not enter counts as missing
        if (fs::exists(candidate, ec)) {
            return candidate;
        }
    }
    return beside;
}

std::string format_node(std::uint64_t node) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%012llX",
                  static_cast<unsigned long long>(node & 0xFFFFFFFFFFFFULL));
    return digits;
}

}  // namespace detail

fs::path singbox_path() {
    return detail::singbox_path_in(app_dir());
}

fs::path xray_path() {
    return app_dir() / platform::kToolsFolder / platform::kXrayFile;
}

int free_local_port() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw os_error_from_errno("socket", errno);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw os_error_from_errno("bind 127.0.0.1", errno);
    }
    socklen_t size = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw os_error_from_errno("getsockname", errno);
    }
    return ntohs(address.sin_port);
}

platform::ChildProcess spawn_core(const fs::path& executable, std::vector<std::string> arguments) {
    platform::SpawnRequest request{executable, std::move(arguments), executable.parent_path()};
    if (platform::core_host_connected()) {
        return platform::spawn_through_core_host(executable == xray_path() ? "xray" : "sing-box",
                                                 request);
    }
    return platform::ChildProcess::spawn(request);
}

bool is_admin() noexcept {
    return platform::is_admin();
}

bool relaunch_as_admin(std::string* launcher_reason) noexcept {
    if (launcher_reason != nullptr) {
        launcher_reason->clear();
    }
    try {
        // The copy with rights keeps this copy's data folder, even one found through a variable
        // that the launcher does not pass on. The launcher sets the restart marker itself.
        const fs::path data = fs::absolute(runtime_support::data_dir());
        std::string refusal;
        // The launcher must prompt whatever the arguments; the new copy shows its window.
        const bool ran = platform::relaunch_elevated(
            platform::launcher_path(),
            {{"ORVANTIX_VPN_DATA_DIR", data.string()}, {platform::kAskRightsEnv, "1"}},
            platform::kElevationGrace, &refusal, launcher_reason);
        // The page says no more than that rights were not given, or the launcher's own reason;
        // pkexec's words are for the log.
        if (!ran && !refusal.empty()) {
            runtime_support::get_logger().warning("Права администратора не получены: %s", refusal);
        }
        return ran;
    } catch (...) {
        return false;
    }
}

std::string machine_hwid() noexcept {
    try {
        static const std::uint64_t node = platform::uuid_node();
        return detail::format_node(node);
    } catch (...) {
        return "UNKNOWN";
    }
}

}  // namespace orvantix::vpn_engine
