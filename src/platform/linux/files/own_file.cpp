#include "platform/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/unique_fd.h"

namespace orvantix::platform {

namespace {

std::atomic<RefusalLog> refusal_log{nullptr};

// The last refusal told for each file, so that a file read again and again (settings at every
// `get`, the token at every call) is told once, and again after it has read or gone.
std::mutex told_mutex;
std::map<std::string, std::string> told;  // under told_mutex

void tell(const std::string& file, const std::string& reason) noexcept {
    try {
        {
            std::lock_guard lock(told_mutex);
            auto [it, added] = told.try_emplace(file, reason);
            if (!added) {
                if (it->second == reason) {
                    return;
                }
                it->second = reason;
            }
        }
        if (const RefusalLog log = refusal_log.load()) {
            log(file, reason);
        }
    } catch (...) {
        // Out of memory for the note: the refusal stands untold.
    }
}

void forget(const std::string& file) noexcept {
    std::lock_guard lock(told_mutex);
    told.erase(file);
}

// Why a file of mode `mode` is not read; empty for a regular file.
std::string kind_refusal(mode_t mode) {
    if (S_ISREG(mode)) {
        return {};
    }
    const char* kind = S_ISFIFO(mode)   ? "именованный канал"
                       : S_ISCHR(mode)  ? "символьное устройство"
                       : S_ISBLK(mode)  ? "блочное устройство"
                       : S_ISDIR(mode)  ? "каталог"
                       : S_ISSOCK(mode) ? "сокет"
                                        : "особый файл";
    return std::string("не обычный файл (") + kind + ")";
}

std::string size_refusal(std::size_t bound) {
    return "больше предела в " + std::to_string(bound) + " байт";
}

OwnFile outcome(OwnFile::Status status, int error = 0) {
    OwnFile file;
    file.status = status;
    file.error = error;
    return file;
}

OwnFile refused(const std::string& path, std::string reason, int error) {
    OwnFile file = outcome(OwnFile::Status::kRefused, error);
    file.reason = std::move(reason);
    tell(path, file.reason);
    return file;
}

// Why a file that is there could not be opened or read; told like a refusal, since the client
// then goes on with defaults or signed out and the log is the one place that says why.
std::string failure_reason(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "нет прав на чтение";
        case EIO:
            return "ошибка ввода-вывода";
        default:
            return std::string("ошибка чтения: ") + std::strerror(error);
    }
}

OwnFile failed(const std::string& path, int error) {
    OwnFile file = outcome(OwnFile::Status::kFailed, error);
    file.reason = failure_reason(error);
    tell(path, file.reason);
    return file;
}

OwnFile open_failed(const std::string& path, int error) {
    if (error == ENOENT) {
        forget(path);
        return outcome(OwnFile::Status::kMissing, error);
    }
    return failed(path, error);
}

}  // namespace

void set_refusal_log(RefusalLog log) noexcept {
    refusal_log.store(log);
}

OwnFile read_own_file(const std::filesystem::path& path, std::size_t bound, Links links) {
    const std::string& name = path.native();
    // Looked at before the open, so that whatever stands in the file's place when it is looked
    // at is never opened (opening some devices has effects). Something swapped in between the
    // look and the open is opened, without blocking, and refused by the descriptor's own type
    // below, which is what decides.
    struct stat st {};
    const int looked =
        links == Links::kRefuse ? ::lstat(name.c_str(), &st) : ::stat(name.c_str(), &st);
    if (looked != 0) {
        return open_failed(name, errno);
    }
    if (links == Links::kRefuse && S_ISLNK(st.st_mode)) {
        return refused(name, "символьная ссылка", ELOOP);
    }
    if (std::string why = kind_refusal(st.st_mode); !why.empty()) {
        return refused(name, std::move(why), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // O_NONBLOCK: a FIFO put in the file's place after the look answers the open at once.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(name.c_str(), flags));
    if (!fd) {
        const int error = errno;
        if (error == ELOOP && links == Links::kRefuse) {
            return refused(name, "символьная ссылка", ELOOP);
        }
        return open_failed(name, error);
    }
    if (::fstat(fd.get(), &st) != 0) {
        return failed(name, errno);
    }
    if (std::string why = kind_refusal(st.st_mode); !why.empty()) {
        return refused(name, std::move(why), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    if (static_cast<std::size_t>(st.st_size) > bound) {
        return refused(name, size_refusal(bound), EFBIG);
    }
    // One byte past the bound tells a file that grew after fstat.
    OwnFile file = outcome(OwnFile::Status::kRead);
    file.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t size = 0;
    for (;;) {
        if (size == file.bytes.size()) {
            if (size > bound) {
                return refused(name, size_refusal(bound), EFBIG);
            }
            file.bytes.resize(std::min(bound + 1, size * 2));
        }
        const ssize_t n = ::read(fd.get(), file.bytes.data() + size, file.bytes.size() - size);
        if (n > 0) {
            size += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return failed(name, errno);
        }
    }
    file.bytes.resize(size);
    file.opened = st;
    forget(name);
    return file;
}

}  // namespace orvantix::platform
