/*
 * Starts a grandchild through a launcher that exits at once and reads the outcome from a
 * close-on-exec pipe. The pipe reaches end of file on a successful exec and carries errno
 * otherwise.
 */
#include "platform/linux/process/detached_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace orvantix::platform::linux_sys {

void report_failure(int error_pipe) {
    const int error = errno;
    write_all(error_pipe, &error, sizeof error);
    ::_exit(127);
}

bool start_detached(void (*run)(const void* context, int error_pipe), const void* context) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd error_read(fds[0]);
    UniqueFd error_write(fds[1]);
    const pid_t launcher = ::fork();
    if (launcher < 0) {
        return false;
    }
    if (launcher == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            run(context, error_write.get());
            report_failure(error_write.get());
        }
        if (child < 0) {
            report_failure(error_write.get());
        }
        ::_exit(0);
    }
    // The parent must drop its own write end, or the read would never see end of file.
    error_write.reset();
    while (::waitpid(launcher, nullptr, 0) < 0 && errno == EINTR) {
    }
    // End of file: every copy of the write end is gone, the last one by a successful exec.
    int error = 0;
    ssize_t n;
    while ((n = ::read(error_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // Zero bytes means end of file, so the exec succeeded. Bytes, or a read error, count as
    // failure.
    return n == 0;
}

}  // namespace orvantix::platform::linux_sys
