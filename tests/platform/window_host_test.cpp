/*
 * Checks that create_window raises RuntimeFailure when both display variables are unset. The
 * attempt runs in a forked child, and the child's exit code carries the verdict back to the test.
 */
#include "platform/window_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace orvantix::platform {
namespace {

TEST(WindowHost, WithoutADisplayNoWindowIsMade) {
    // In a child: GTK settles on the display once per process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // The code stays 1 on any other exception or on none at all, so only a RuntimeFailure
        // makes the child exit with 0.
        int code = 1;
        try {
            create_window({}, {});
        } catch (const RuntimeFailure&) {
            code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // On failure the raw status is printed, which shows a signal or a non-zero exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace orvantix::platform
