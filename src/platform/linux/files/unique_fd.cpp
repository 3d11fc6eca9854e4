#include "platform/unique_fd.h"

#include <unistd.h>

namespace orvantix::platform {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        // Linux frees the descriptor even when close reports an error; never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace orvantix::platform
