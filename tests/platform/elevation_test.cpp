#include "platform/elevation.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/user_dirs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::platform {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked copy of this process and gives its exit code.
template <typename F>
int in_child(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool keep_only_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective = CAP_TO_MASK(CAP_NET_ADMIN);
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted = CAP_TO_MASK(CAP_NET_ADMIN);
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(IsAdmin, RootOrNetworkAdministration) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    EXPECT_TRUE(is_admin());
    // An ordinary user without capabilities.
    EXPECT_EQ(in_child([] { return ::setresuid(65534, 65534, 65534) == 0 && !is_admin(); }), 1);
    // An ordinary user that kept CAP_NET_ADMIN.
    EXPECT_EQ(in_child([] {
                  return ::prctl(PR_SET_KEEPCAPS, 1) == 0 &&
                         ::setresuid(65534, 65534, 65534) == 0 && keep_only_net_admin() &&
                         is_admin();
              }),
              1);
}

using orvantix::testing::read_file;

// The elevator gets the program and its own arguments as separate arguments behind env(1),
// with the display variables and the extra environment.
TEST(RelaunchElevated, StartsTheElevatorWithAnArgumentVector) {
    testing::TempDir dir;
    const auto record = dir.path() / "argv";
    const auto elevator = dir.path() / "elevate";
    {
        std::ofstream script(elevator);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << ".tmp\nmv "
               << record.string() << ".tmp " << record.string() << "\n";
    }
    ::chmod(elevator.c_str(), 0755);
    testing::ScopedEnv display("DISPLAY", ":7");
    testing::ScopedEnv xauthority("XAUTHORITY", std::nullopt);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");

    ASSERT_TRUE(relaunch_elevated(elevator, {{"ORVANTIX_VPN_DATA_DIR", "/home/u/data dir"}}));
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::string expected =
        "/usr/bin/env\nDISPLAY=:7\nXDG_RUNTIME_DIR=/run/user/1000\n"
        "ORVANTIX_VPN_DATA_DIR=/home/u/data dir\n" +
        executable_path().string() + "\n";
    for (const auto& arg : program_arguments()) {
        expected += arg + "\n";
    }
    EXPECT_EQ(read_file(record), expected);
}

TEST(RelaunchElevated, FalseWhenTheElevatorCannotStart) {
    testing::TempDir dir;
    EXPECT_FALSE(relaunch_elevated(dir.path() / "missing", {}));
    EXPECT_FALSE(relaunch_elevated(dir.path(), {}));
}

}  // namespace
}  // namespace orvantix::platform
