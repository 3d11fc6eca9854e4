#include "platform/url_opener.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/linux/detached_start.h"
#include "platform/linux/process_sys.h"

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

// The target user, looked up before fork: nothing may allocate in the child.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
};

std::optional<User> look_up(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return std::nullopt;
    User user{uid, entry.pw_gid, {}, entry.pw_name, entry.pw_dir};
    int count = 32;
    for (;;) {
        user.groups.resize(static_cast<std::size_t>(count));
        const int before = count;
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<std::size_t>(count));
            return user;
        }
        if (count <= before)
            count = before * 2;
    }
}

// Raw system calls: in the child of a threaded process only this thread exists, and glibc's
// wrappers would try to reach the threads of the parent.
bool become(const User& user) {
    return ::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) == 0 &&
           ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) == 0 &&
           ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) == 0;
}

// What the opener's process needs, prepared before fork: nothing may allocate after.
struct Launch {
    const char* program;
    char* const* argv;
    char* const* envp;
    const User* user;  // nullptr: stay who we are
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

bool start_opener(const std::filesystem::path& opener, const std::string& url, const User* user) {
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
    const auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (auto& s : strings)
            out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    };
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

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
    const char* value = pkexec_uid != nullptr ? pkexec_uid : sudo_uid;
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    unsigned long long uid = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (!is_digit(*p))
            return std::nullopt;
        uid = uid * 10 + static_cast<unsigned>(*p - '0');
        // Past the largest uid; also keeps the sum from overflowing.
        if (uid > 0xFFFFFFFEull)
            return std::nullopt;
    }
    if (uid == 0)
        return std::nullopt;
    return static_cast<uid_t>(uid);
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
        const auto user = look_up(*uid);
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
