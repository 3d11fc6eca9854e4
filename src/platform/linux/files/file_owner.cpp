#include "platform/file_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvantix::platform {

void give_to_folder_owner(int fd, const std::filesystem::path& folder) noexcept {
    if (::geteuid() != 0) {
        return;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) {
        return;
    }
    [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
}

int open_in_user_folder(const std::filesystem::path& path, int flags, mode_t mode) noexcept {
    // The loop covers a file removed between the two tries.
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            give_to_folder_owner(
                fd, path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        // O_NONBLOCK: a FIFO in the file's place must not hold the caller up until a reader
        // comes; it and any other file that is not regular are refused below.
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) {
                continue;
            }
            return errno == ENXIO ? (errno = EINVAL, -1) : -1;
        }
        struct stat st {};
        const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
        if (error != 0) {
            ::close(fd);
            errno = error;
            return -1;
        }
        if ((flags & O_NONBLOCK) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        return fd;
    }
}

}  // namespace orvantix::platform
