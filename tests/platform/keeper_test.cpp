// The keeper's start from a descriptor: what runs is the file opened where it was checked,
// whatever its path names by the time the child execs.
#include "platform/linux/process/keeper.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/c_strings.h"
#include "process_watch.h"
#include "support/temp_dir.h"

namespace orvantix::platform::linux_sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Keeper, RunsTheOpenedFileNotWhatItsPathNamesLater) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // puts the checked file at the path
        char report;                                // the keeper's first report
        int value;                                  // with a failure: its errno
    };
    const Case cases[] = {
        {"a program", [](const fs::path& at) { fs::copy_file("/bin/echo", at); },
         keeper_link::kStarted, 0},
        // Its interpreter would open the file again by a name: refused rather than run so.
        {"a script",
         [](const fs::path& at) {
             std::ofstream(at) << "#!/bin/sh\necho checked\n";
             fs::permissions(at, fs::perms(0755));
         },
         keeper_link::kFailedExec, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const fs::path path = dir.path() / "core";
        c.make(path);
        const UniqueFd checked(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(checked);
        // The path now names another program, which would say nothing and fail.
        fs::copy_file("/bin/false", dir.path() / "other");
        fs::rename(dir.path() / "other", path);

        std::vector<std::string> args = {path.string(), "checked"};
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        const auto argv = null_terminated(args);
        const auto envp = null_terminated(env);
        KeeperPlan plan{argv.front(), argv.data(), envp.data(), nullptr, -1, -1};
        plan.executable_fd = checked.get();
        KeptStart started = start_kept(plan);
        ASSERT_EQ(started.failed_step, nullptr) << started.error;
        const auto [kind, value] = keeper_link::decode(started.report);
        EXPECT_EQ(kind, c.report);
        if (kind != keeper_link::kStarted) {
            EXPECT_EQ(value, c.value);
            continue;
        }
        EXPECT_EQ(testing::read_until_eof(started.output.get(), 60s), "checked\n");
        char end[keeper_link::kMessageSize];
        ASSERT_EQ(::recv(started.link.get(), end, sizeof end, 0), static_cast<ssize_t>(sizeof end));
        const auto [end_kind, status] = keeper_link::decode(end);
        EXPECT_EQ(end_kind, keeper_link::kExited);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
}  // namespace orvantix::platform::linux_sys
