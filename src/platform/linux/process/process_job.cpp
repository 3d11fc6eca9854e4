#include "platform/process_job.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errors.h"
#include "platform/linux/process/child_process_state.h"
#include "platform/linux/process/keeper_link.h"

namespace orvantix::platform {

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
    if (this != &other) {
        close();
        links_ = std::move(other.links_);
        other.links_.clear();
    }
    return *this;
}

ProcessJob::~ProcessJob() {
    close();
}

void ProcessJob::assign(const ChildProcess& child) {
    if (!child.state_ || !child.state_->link) {
        throw OsError("no process to assign", EBADF);
    }
    // A copy of the link keeps the keeper's line to the client open as long as the job holds
    // it, even when the ChildProcess object goes first.
    const int fd = ::fcntl(child.state_->link.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        throw os_error_from_errno("fcntl", errno);
    }
    links_.emplace_back(fd);
}

void ProcessJob::close() {
    for (auto& link : links_) {
        const char command = keeper_link::kKill;
        ::send(link.get(), &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    links_.clear();
}

}  // namespace orvantix::platform
