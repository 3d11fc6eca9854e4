/*
 * Fetches the environment of the process that started this one, but only while that process still
 * runs and its real uid is the expected user. The parent is pinned with a pidfd before its /proc
 * files are read. A zero-timeout poll on that pidfd after the reads shows whether it ended
 * meanwhile, so the status and environ texts belong to that same process. The uid is parsed from
 * the status text.
 */
#include "elevate/caller.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/linux/process/process_sys.h"
#include "platform/unique_fd.h"

namespace orvantix::elevate {

namespace {

bool read_proc_file(const std::string& path, std::string& out) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && platform::read_all(fd.get(), out);
}

// The real uid of a /proc/<pid>/status text: the first number of its "Uid:" line.
std::optional<uid_t> real_uid_from_status(const std::string& status) {
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // Skips the five characters of "\nUid:"; the blanks after them may be tabs or spaces.
    std::size_t i = at + 5;
    while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) {
        ++i;
    }
    unsigned long long uid = 0;
    const std::size_t first = i;
    // At most ten digits are taken, so the value cannot overflow before the 32-bit check below;
    // "Uid:\t1000\t1000\t..." gives 1000.
    while (i < status.size() && status[i] >= '0' && status[i] <= '9' && i - first < 10) {
        uid = uid * 10 + static_cast<unsigned>(status[i] - '0');
        ++i;
    }
    // The number must be followed by a blank. That rejects an eleventh digit, a number ending the
    // text, and anything above 4294967295.
    if (i == first || i >= status.size() || (status[i] != '\t' && status[i] != ' ') ||
        uid > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

}  // namespace

std::optional<std::string> caller_environment(uid_t user, std::string& error) {
    const pid_t parent = ::getppid();
    platform::UniqueFd pidfd(platform::linux_sys::pidfd_open(parent));
    // Reparented between the two calls: the process that asked is gone.
    if (parent <= 1 || !pidfd || ::getppid() != parent) {
        error = "процесс, который запросил права, уже завершился";
        return std::nullopt;
    }
    const std::string proc = "/proc/" + std::to_string(parent);
    std::string status;
    std::string environ;
    if (!read_proc_file(proc + "/status", status) || !read_proc_file(proc + "/environ", environ)) {
        error = "не удалось прочитать " + proc + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Still running after the reads: the files were those of our parent.
    struct pollfd p = {pidfd.get(), POLLIN, 0};
    // A pidfd turns readable once its process has exited, so 1 means gone; an error (-1) also
    // refuses.
    if (::poll(&p, 1, 0) != 0) {
        error = "процесс, который запросил права, уже завершился";
        return std::nullopt;
    }
    const auto uid = real_uid_from_status(status);
    // The real uid (the first field) is compared, not the effective one.
    if (!uid || *uid != user) {
        error = "процесс, который запросил права, работает не от имени пользователя " +
                std::to_string(user);
        return std::nullopt;
    }
    return environ;
}

}  // namespace orvantix::elevate
