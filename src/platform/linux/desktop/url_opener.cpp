#include "platform/url_opener.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/c_strings.h"
#include "platform/linux/process/detached_start.h"
#include "platform/linux/process/process_sys.h"
#include "platform/user_account.h"

extern char** environ;

namespace orvantix::platform {

namespace sys = linux_sys;

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// White space, control and format characters: a browser drops or reinterprets them, and the bidi
// controls among the format characters make an address read differently from where it leads.
bool is_hidden_or_space(char32_t cp) {
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
            return true;
        default:
            return false;
    }
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

// Raw system calls: in the child of a threaded process only this thread exists, and glibc's
// wrappers would try to reach the threads of the parent.
bool become(const UserAccount& user) {
    return ::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) == 0 &&
           ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) == 0 &&
           ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) == 0;
}

// What the opener's process needs, prepared before fork: nothing may allocate after.
struct Launch {
    const char* program;
    char* const* argv;
    char* const* envp;
    const UserAccount* user;  // nullptr: stay who we are
};

// Runs in the opener's process: a session of its own, standard input from the null device, the
// target user's identity, then the opener.
void run_opener(const void* context, int error_pipe) {
    const auto& launch = *static_cast<const Launch*>(context);
    sys::close_fds_except(&error_pipe, 1);
    sys::reset_signals();
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0)
        sys::report_failure(error_pipe);
    if (null != STDIN_FILENO)
        ::close(null);
    if (launch.user != nullptr && (!become(*launch.user) || ::chdir("/") != 0))
        sys::report_failure(error_pipe);
    ::execve(launch.program, launch.argv, launch.envp);
}

bool start_opener(const std::filesystem::path& opener, const std::string& url,
                  const UserAccount* user) {
    std::vector<std::string> args = {opener.string(), url};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced =
            user != nullptr && (entry.starts_with("HOME=") || entry.starts_with("USER=") ||
                                entry.starts_with("LOGNAME="));
        if (!replaced)
            env.emplace_back(entry);
    }
    if (user != nullptr) {
        env.push_back("HOME=" + user->home);
        env.push_back("USER=" + user->name);
        env.push_back("LOGNAME=" + user->name);
    }
    std::vector<char*> argv = null_terminated(args);
    std::vector<char*> envp = null_terminated(env);

    // The opener may live as long as the browser it starts: the client never reaps it.
    const Launch launch{argv[0], argv.data(), envp.data(), user};
    return sys::start_detached(run_opener, &launch);
}

}  // namespace

bool is_openable_url(std::string_view url) {
    if (!starts_with_https(url) || !text::is_valid_utf8(url))
        return false;
    for (const char32_t cp : text::to_u32(url)) {
        if (is_hidden_or_space(cp))
            return false;
    }
    std::string_view authority = url.substr(8);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (host.size() <= 2 || (!port.empty() && !port.starts_with(':')))
            return false;
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (host.empty())
        return false;
    if (!port.empty()) {
        port.remove_prefix(1);
        for (const char c : port)
            if (!is_digit(c))
                return false;
    }
    return true;
}

std::optional<uid_t> invoking_uid(const char* pkexec_uid, const char* sudo_uid) {
    return parse_user_uid(pkexec_uid != nullptr ? pkexec_uid : sudo_uid);
}

std::optional<std::filesystem::path> find_opener() {
    for (const char* candidate : {"/usr/bin/xdg-open", "/bin/xdg-open"}) {
        if (::access(candidate, X_OK) == 0)
            return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

bool open_url(const std::string& url, const std::filesystem::path& opener) noexcept {
    try {
        if (!is_openable_url(url))
            return false;
        if (::geteuid() != 0)
            return start_opener(opener, url, nullptr);
        // A browser must never run as root: without a desktop user behind us nothing opens.
        const auto uid = invoking_uid(std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"));
        if (!uid)
            return false;
        const auto user = look_up_user(*uid);
        return user && start_opener(opener, url, &*user);
    } catch (...) {
        return false;
    }
}

bool open_url(const std::string& url) noexcept {
    try {
        const auto opener = find_opener();
        return opener && open_url(url, *opener);
    } catch (...) {
        return false;
    }
}

}  // namespace orvantix::platform
