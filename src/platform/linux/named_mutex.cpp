#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/file_owner.h"

namespace orvantix::platform {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of the login session's names.
std::optional<fs::path> session_dir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') {
        return fs::path(v);
    }
    const std::string uid = std::to_string(::geteuid());
    if (fs::path run = "/run/user/" + uid; is_dir(run)) {
        return run;
    }
    // A private folder in /tmp, accepted only when it is a real folder of ours that nobody
    // else may enter (another user could have made it first).
    const fs::path tmp = "/tmp/orvantix-" + uid;
    ::mkdir(tmp.c_str(), 0700);
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return tmp;
}

UniqueFd open_lock_file(const fs::path& dir, const std::string& file) {
    const fs::path path = dir / file;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) {
        give_to_folder_owner(fd.get(), dir);
        return fd;
    }
    return UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
}

int flock_retry(int fd, int op) {
    int rc;
    while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
    }
    return rc;
}

}  // namespace

NamedMutex open_named_mutex(std::string_view name) noexcept {
    NamedMutex result;
    try {
        if (name.starts_with("Local\\")) {
            name.remove_prefix(6);
        }
        if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." ||
            name == "..") {
            return result;
        }
        const auto dir = session_dir();
        if (!dir) {
            return result;
        }
        const std::string base(name);
        // Every holder keeps a shared lock on "<name>.lock"; an opener that can take it
        // exclusively is the first. The exclusive try and the step down to shared run under
        // "<name>.meta", since flock gives no atomic step down.
        UniqueFd lock = open_lock_file(*dir, base + ".lock");
        UniqueFd meta = open_lock_file(*dir, base + ".meta");
        if (!lock || !meta || flock_retry(meta.get(), LOCK_EX) != 0) {
            return result;
        }
        const bool first = flock_retry(lock.get(), LOCK_EX | LOCK_NB) == 0;
        if (flock_retry(lock.get(), LOCK_SH) != 0) {
            return result;
        }
        result.handle = std::move(lock);
        result.already_exists = !first;
    } catch (...) {
        result = NamedMutex{};
    }
    return result;
}

}  // namespace orvantix::platform
