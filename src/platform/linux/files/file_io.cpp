/*
 * Write and read loops that carry on after partial transfers and signal interruptions, and fail
 * only on other errors.
 */
#include "platform/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace orvantix::platform {

bool write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A short write leaves the rest for the next pass.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Appends to whatever `out` already holds; on failure, the bytes read so far stay in it.
bool read_all(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace orvantix::platform
