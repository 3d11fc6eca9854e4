// The launcher run as pkexec runs it: as root, PKEXEC_UID set, its parent a process of the user.
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "launch_harness.h"

namespace orvantix::testing {
namespace {

namespace fs = std::filesystem;

// The three network capabilities: CAP_NET_BIND_SERVICE (10), CAP_NET_ADMIN (12), CAP_NET_RAW (13).
constexpr const char* kNetworkCaps = "0000000000003400";
constexpr const char* kNoCaps = "0000000000000000";

class LauncherAsRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the launcher as pkexec does";
        }
        user_ = find_test_user();
        if (!user_) {
            GTEST_SKIP() << "no user orvantix-test (tests/support/test-user.sh makes it)";
        }
    }

    // The user's session as its launcher holds it, with what must never reach a process with
    // rights mixed in; the launcher's own environment is pkexec's, with a display of its own.
    LaunchSetup setup(const ProgramFolder& folder) const {
        LaunchSetup s;
        s.parent_uid = user_->uid;
        s.parent_gid = user_->gid;
        s.parent_env = {
            "DISPLAY=:7",
            "XAUTHORITY=/run/user/4242/xauth",
            "LD_PRELOAD=libc.so.6",
            "WAYLAND_DISPLAY=wayland-3",
            "XDG_RUNTIME_DIR=/run/user/4242",
            "GTK_MODULES=evil",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus",
            "XDG_SESSION_TYPE=x11",
            "XDG_CURRENT_DESKTOP=XFCE",
            "LANG=ru_RU.UTF-8",
            "LC_TIME=en_GB.UTF-8",
            "LC_MESSAGES=../../tmp/locale",
            "LD_LIBRARY_PATH=/tmp",
            "ORVANTIX_VPN_DATA_DIR=/tmp/orvantix-data",
            "API_BASE_URL=https://api.example",
            "SINGBOX_PATH=/opt/sing-box",
            "GIO_EXTRA_MODULES=/tmp",
            "PATH=/tmp/bin:/usr/bin",
            "HOME=/tmp/not-home",
            "USER=someone",
            "SHELL=/tmp/sh",
            "DISPLAY=:8",
            "LC=no",
            "ORVANTIX_VPN_RESTARTED=0",
        };
        s.own_env = {"PKEXEC_UID=" + std::to_string(user_->uid),
                     "DISPLAY=:99",
                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                     "HOME=/root",
                     "USER=root",
                     "LOGNAME=root",
                     "SHELL=/bin/bash",
                     "TERM=xterm"};
        s.argv = {folder.launcher().string(), "--minimized", "two words", "", "--x=y"};
        return s;
    }

    std::optional<TestUser> user_;
};

TEST_F(LauncherAsRoot, StartsTheClientAsTheUserWithoutRightsAndTheSessionOnly) {
    ProgramFolder folder;
    const LaunchResult result = launch_as_pkexec_would(setup(folder));
    EXPECT_EQ(result.status, 0);
    auto report = parse_report(result.output);

    const std::string uid = std::to_string(user_->uid);
    const std::string gid = std::to_string(user_->gid);
    EXPECT_EQ(report["uid"], std::vector<std::string>{uid + "," + uid + "," + uid});
    EXPECT_EQ(report["gid"], std::vector<std::string>{gid + "," + gid + "," + gid});
    // The user's groups (its own only), never root's.
    EXPECT_EQ(report["groups"], std::vector<std::string>{gid});
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
        EXPECT_EQ(report[set], std::vector<std::string>{kNoCaps}) << set;
    }
    // A plain program run by its user: no secure mode for the libraries it loads.
    EXPECT_EQ(report["secure"], std::vector<std::string>{"0"});
    const std::string home_or_root = fs::is_directory(user_->home) ? user_->home : "/";
    EXPECT_EQ(report["cwd"], std::vector<std::string>{home_or_root});

    EXPECT_EQ(report["arg0"], std::vector<std::string>{folder.client().string()});
    EXPECT_EQ(report["arg"], (std::vector<std::string>{"--minimized", "two words", "", "--x=y"}));

    std::vector<std::string> env = report["env"];
    std::vector<std::string> expected = {
        "DISPLAY=:7",
        "XAUTHORITY=/run/user/4242/xauth",
        "WAYLAND_DISPLAY=wayland-3",
        "XDG_RUNTIME_DIR=/run/user/4242",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus",
        "XDG_SESSION_TYPE=x11",
        "XDG_CURRENT_DESKTOP=XFCE",
        "LANG=ru_RU.UTF-8",
        "LC_TIME=en_GB.UTF-8",
        "ORVANTIX_VPN_DATA_DIR=/tmp/orvantix-data",
        "API_BASE_URL=https://api.example",
        "SINGBOX_PATH=/opt/sing-box",
        "HOME=" + user_->home,
        "USER=" + user_->name,
        "LOGNAME=" + user_->name,
        "SHELL=" + user_->shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "ORVANTIX_VPN_RESTARTED=1",
    };
    std::sort(env.begin(), env.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(env, expected);
    // The core host's socket alone.
    EXPECT_EQ(report["fd"], std::vector<std::string>{"3"});
}

// The rights live in the core host beside the client: permitted there, effective only in the
// cores it starts, and out of the user's reach.
TEST_F(LauncherAsRoot, TheCoreHostHoldsTheRightsAndGivesThemOnlyToItsCores) {
    ProgramFolder folder;
    LaunchSetup s = setup(folder);
    std::erase(s.parent_env, "SINGBOX_PATH=/opt/sing-box");
    const LaunchResult result = launch_as_pkexec_would(s);
    EXPECT_EQ(result.status, 0);
    auto report = parse_report(result.output);

    EXPECT_EQ(report["host.uid"], std::vector<std::string>{std::to_string(user_->uid)});
    EXPECT_EQ(report["host.CapPrm"], std::vector<std::string>{kNetworkCaps});
    for (const char* set : {"host.CapEff", "host.CapInh", "host.CapAmb"}) {
        EXPECT_EQ(report[set], std::vector<std::string>{kNoCaps}) << set;
    }
    // Not dumpable: its /proc files are root's, and tracing needs its capabilities anyway.
    EXPECT_EQ(report["host.mem"], std::vector<std::string>{"EACCES"});
    EXPECT_EQ(report["host.environ"], std::vector<std::string>{"EACCES"});
    EXPECT_EQ(report["host.ptrace"], std::vector<std::string>{"EPERM"});

    // The core: its own program folder's tools/sing-box with the configuration asked for, the
    // capabilities effective, a fixed environment naming nothing of the user's (HOME is the
    // core's own folder; none of the session's XDG_*) and no descriptor of the host's or client's.
    EXPECT_EQ(report["core.arg0"], std::vector<std::string>{folder.core().string()});
    EXPECT_EQ(report["core.arg"], (std::vector<std::string>{"run", "-c", "/dev/null"}));
    const std::string uid = std::to_string(user_->uid);
    EXPECT_EQ(report["core.uid"], std::vector<std::string>{uid + "," + uid + "," + uid});
    for (const char* set : {"core.CapEff", "core.CapPrm", "core.CapAmb"}) {
        EXPECT_EQ(report[set], std::vector<std::string>{kNetworkCaps}) << set;
    }
    EXPECT_EQ(report["core.cwd"], std::vector<std::string>{(folder.path() / "tools").string()});
    std::vector<std::string> env = report["core.env"];
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{
                       "HOME=" + (folder.path() / "tools").string(), "LOGNAME=" + user_->name,
                       "PATH=/usr/local/bin:/usr/bin:/bin", "USER=" + user_->name}));
    EXPECT_TRUE(report["core.fd"].empty());
    EXPECT_EQ(report["core.exit"], std::vector<std::string>{"0"});
}

TEST_F(LauncherAsRoot, RefusesAndNeverStartsTheClient) {
    const auto set_uid = [](const std::string& value) {
        return [value](LaunchSetup& s, ProgramFolder&) { s.own_env[0] = "PKEXEC_UID=" + value; };
    };
    // The entry a case changes: the client, its folder, or the folder above that.
    enum Which { kClient, kFolder, kAbove };
    const auto entry = [](Which which, const ProgramFolder& f) {
        return which == kClient ? f.client() : which == kFolder ? f.path() : f.path().parent_path();
    };
    const auto chmod = [entry](Which which, unsigned mode) {
        return [=](LaunchSetup&, ProgramFolder& f) {
            ASSERT_EQ(::chmod(entry(which, f).c_str(), mode), 0);
        };
    };
    const uid_t user = user_->uid;
    const gid_t group = user_->gid;
    const auto chown_to_user = [=](Which which) {
        return [=](LaunchSetup&, ProgramFolder& f) {
            ASSERT_EQ(::chown(entry(which, f).c_str(), user, group), 0);
        };
    };
    struct Case {
        const char* what;
        std::function<void(LaunchSetup&, ProgramFolder&)> change;
    };
    const Case cases[] = {
        {"no PKEXEC_UID",
         [](LaunchSetup& s, ProgramFolder&) { s.own_env.erase(s.own_env.begin()); }},
        {"PKEXEC_UID=0", set_uid("0")},
        {"PKEXEC_UID empty", set_uid("")},
        {"PKEXEC_UID not a number", set_uid("12ab")},
        {"PKEXEC_UID negative", set_uid("-1")},
        {"PKEXEC_UID of nobody", set_uid("3999999")},
        {"parent of another user",
         [](LaunchSetup& s, ProgramFolder&) { s.parent_uid = s.parent_gid = 65534; }},
        {"client writable by its group", chmod(kClient, 0775)},
        {"client writable by others", chmod(kClient, 0757)},
        {"client owned by the user", chown_to_user(kClient)},
        {"client missing", [](LaunchSetup&, ProgramFolder& f) { fs::remove(f.client()); }},
        {"client a symbolic link",
         [](LaunchSetup&, ProgramFolder& f) {
             fs::rename(f.client(), f.path() / "real");
             fs::create_symlink(f.path() / "real", f.client());
         }},
        {"folder writable by its group", chmod(kFolder, 0775)},
        {"folder writable by others", chmod(kFolder, 0757)},
        {"folder owned by the user", chown_to_user(kFolder)},
        {"folder sticky and writable by others", chmod(kFolder, 01777)},
        // The user could rename the root-owned folder away and put another in its place.
        {"folder above owned by the user", chown_to_user(kAbove)},
        {"folder above writable by its group", chmod(kAbove, 0775)},
        {"folder above writable by others", chmod(kAbove, 0757)},
        // Sticky guards entries from others, never from the folder's owner.
        {"folder above sticky and the user's",
         [=](LaunchSetup& s, ProgramFolder& f) {
             chown_to_user(kAbove)(s, f);
             chmod(kAbove, 01777)(s, f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFolder folder;
        LaunchSetup s = setup(folder);
        c.change(s, folder);
        const LaunchResult result = launch_as_pkexec_would(s);
        EXPECT_EQ(result.status, 127) << "the asker must read it as: nothing started";
        EXPECT_EQ(result.output, "");
    }
}

// The launcher's own identity change is checked, not trusted: under a filter that makes every
// change of uid answer 0 and do nothing, it must refuse rather than start the client as root.
// The same run without the filter starts the client, so the refusal has no other cause.
TEST_F(LauncherAsRoot, RefusesWhenDroppingRootSilentlyFails) {
    ProgramFolder folder;
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "filtered" : "unfiltered");
        LaunchSetup s = setup(folder);
        s.argv.insert(s.argv.begin(), ORVANTIX_SETUID_NOOP);
        if (!filtered) {
            s.argv.insert(s.argv.begin() + 1, "--no-filter");
        }
        const LaunchResult result = launch_as_pkexec_would(s);
        ASSERT_NE(result.status, 125) << "the filter could not be installed";
        if (filtered) {
            EXPECT_EQ(result.status, 127);
            EXPECT_EQ(result.output, "") << "something was started";
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(parse_report(result.output)["uid"].size(), 1u);
        }
    }
}

// A copy of the launcher outside the program folder it is meant for runs nothing: the folder of
// the executable decides, never the path it was called by.
TEST_F(LauncherAsRoot, RunsOnlyItsOwnSibling) {
    ProgramFolder folder;
    ProgramFolder other;
    fs::remove(other.client());
    fs::remove(other.launcher());
    // Called through a link in another folder: still its own folder's client.
    fs::create_symlink(folder.launcher(), other.path() / "orvantix-vpn-elevate");
    LaunchSetup s = setup(folder);
    s.argv[0] = (other.path() / "orvantix-vpn-elevate").string();
    const LaunchResult result = launch_as_pkexec_would(s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(parse_report(result.output)["arg0"],
              std::vector<std::string>{folder.client().string()});
}

}  // namespace
}  // namespace orvantix::testing
