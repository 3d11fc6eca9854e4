#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// The system's reason for `code`.
std::string reason(int code) {
    char buf[256];
    return strerror_r(code, buf, sizeof buf);
}

// "файл <file> в папке сеанса <dir> <what>: <reason>".
std::string file_failure(const std::string& file, const fs::path& dir, const char* what, int code) {
    return "файл " + file + " в папке сеанса " + dir.string() + " " + what + ": " + reason(code);
}

// The folder of the login session's names; none, with `error` saying why, when there is no
// usable one.
std::optional<fs::path> session_dir(std::string& error) {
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
    const int made = ::mkdir(tmp.c_str(), 0700) == 0 ? 0 : errno;
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0) {
        error = "папка сеанса " + tmp.string() +
                " недоступна: " + reason(made != 0 && made != EEXIST ? made : errno);
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        error = "папка сеанса " + tmp.string() +
                " не подходит: это не закрытая папка этого пользователя";
        return std::nullopt;
    }
    return tmp;
}

// Opens "<dir>/<file>", made here when missing; on failure `error` says which step failed and why.
UniqueFd open_lock_file(const fs::path& dir, const std::string& file, std::string& error) {
    const fs::path path = dir / file;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) {
        give_to_folder_owner(fd.get(), dir);
        return fd;
    }
    // Only a file that is there already is opened instead: any other refusal (no space, no
    // inode, no write access) is the cause, which the open below would hide behind ENOENT.
    if (errno != EEXIST) {
        error = file_failure(file, dir, "не создаётся", errno);
        return fd;
    }
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        error = file_failure(file, dir, "не открывается", errno);
    }
    return fd;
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
            result.error = "недопустимое имя " + std::string(name);
            return result;
        }
        const auto dir = session_dir(result.error);
        if (!dir) {
            return result;
        }
        const std::string base(name);
        // Every holder keeps a shared lock on "<name>.lock"; an opener that can take it
        // exclusively is the first. The exclusive try and the step down to shared run under
        // "<name>.meta", since flock gives no atomic step down.
        const std::string lock_name = base + ".lock";
        const std::string meta_name = base + ".meta";
        UniqueFd lock = open_lock_file(*dir, lock_name, result.error);
        if (!lock) {
            return result;
        }
        UniqueFd meta = open_lock_file(*dir, meta_name, result.error);
        if (!meta) {
            return result;
        }
        if (flock_retry(meta.get(), LOCK_EX) != 0) {
            result.error = file_failure(meta_name, *dir, "не блокируется", errno);
            return result;
        }
        const bool first = flock_retry(lock.get(), LOCK_EX | LOCK_NB) == 0;
        if (!first && errno != EWOULDBLOCK) {
            result.error = file_failure(lock_name, *dir, "не блокируется", errno);
            return result;
        }
        if (flock_retry(lock.get(), LOCK_SH) != 0) {
            result.error = file_failure(lock_name, *dir, "не блокируется", errno);
            return result;
        }
        result.handle = std::move(lock);
        result.already_exists = !first;
    } catch (...) {
        result = NamedMutex{};
        try {
            result.error = "нехватка памяти";
        } catch (...) {
        }
    }
    return result;
}

}  // namespace orvantix::platform
