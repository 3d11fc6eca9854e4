// The last check of a change of identity, run in processes whose change did not take in full:
// the real and effective uid are the user's there, so only an attempt to become root again can
// tell that root is still within reach.
#include "elevate/network_rights.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace orvantix::elevate {
namespace {

constexpr uid_t kUser = 4242;

// The threads of this process.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Only CAP_SETUID, effective and permitted, in the calling thread (capset reaches no other).
bool keep_only_setuid() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[CAP_TO_INDEX(CAP_SETUID)].effective = CAP_TO_MASK(CAP_SETUID);
    data[CAP_TO_INDEX(CAP_SETUID)].permitted = CAP_TO_MASK(CAP_SETUID);
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(RegainCheck, FindsEveryWayBackToRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to change identity";
    }
    struct Case {
        const char* what;
        std::function<bool()> change;  // false when the change itself failed
        bool out_of_reach;
        // The change reaches the calling thread only. glibc changes the uid of every thread and
        // ends the process when they disagree, as they would where a sanitizer keeps a thread of
        // its own in the child: not tried there.
        bool one_thread_only = false;
    };
    const Case cases[] = {
        {"every uid the user's", [] { return ::setresuid(kUser, kUser, kUser) == 0; }, true},
        {"root's saved uid left", [] { return ::setresuid(kUser, kUser, 0) == 0; }, false},
        {"the capability to change uid left",
         [] {
             return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 &&
                    ::setresuid(kUser, kUser, kUser) == 0 && keep_only_setuid();
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A child of its own: the change cannot be undone in the test's process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.one_thread_only && thread_count() > 1) {
                ::_exit(3);
            }
            if (!c.change()) {
                ::_exit(2);
            }
            std::string error;
            ::_exit(root_out_of_reach(kUser, error) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "the change could not be made";
        if (WEXITSTATUS(status) == 3) {
            std::printf("not tried here: %s (the child has more than one thread)\n", c.what);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), c.out_of_reach ? 0 : 1);
    }
}

}  // namespace
}  // namespace orvantix::elevate
