// The whole way with the real pkexec and polkitd (in a private mount namespace of their own):
// the user starts the launcher, polkit decides, and the client comes up as the user with
// network rights, or nothing runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "elevate/autostart_rule.h"
#include "launch_harness.h"
#include "platform/c_strings.h"
#include "platform/elevation.h"
#include "platform/file_io.h"
#include "platform/logon_start.h"
#include "platform/unique_fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kSkip = 77;

struct Outcome {
    int status = -1;
    std::string output;
    std::string errors;  // standard error, where run_with_polkit gives it
};

// tests/support/polkit/with-polkit.sh with `options`, then `command` as `user` with a session
// environment of its own (and junk that must not pass); `as_root`, when given, is a program of
// root's that runs that in turn.
std::vector<std::string> with_polkit(const std::vector<std::string>& options, const TestUser& user,
                                     const std::vector<std::string>& command,
                                     const std::vector<std::string>& as_root = {}) {
    std::vector<std::string> args = {"/bin/bash",
                                     ORVANTIX_SOURCE_DIR "/tests/support/polkit/with-polkit.sh"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), as_root.begin(), as_root.end());
    const std::vector<std::string> tail = {"setpriv",
                                           "--reuid=" + std::to_string(user.uid),
                                           "--regid=" + std::to_string(user.gid),
                                           "--init-groups",
                                           "--",
                                           "env",
                                           "-i",
                                           "DISPLAY=:5",
                                           "LD_LIBRARY_PATH=/tmp",
                                           "PATH=/usr/bin:/bin",
                                           "LANG=C.UTF-8"};
    args.insert(args.end(), tail.begin(), tail.end());
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

int wait_status(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs with_polkit(...) and gives its status, standard output and standard error (passed on to
// the test's own as well).
Outcome run_with_polkit(const std::vector<std::string>& options, const TestUser& user,
                        const std::vector<std::string>& command,
                        const std::vector<std::string>& as_root = {}) {
    std::vector<std::string> args = with_polkit(options, user, command, as_root);
    std::vector<char*> argv = platform::null_terminated(args);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A file, not a pipe: nobody need read it while the command runs.
    const platform::UniqueFd errors(::memfd_create("errors", MFD_CLOEXEC));
    EXPECT_TRUE(errors);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(errors.get(), STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Outcome outcome;
    platform::read_all(out[0], outcome.output);
    ::close(out[0]);
    outcome.status = wait_status(child);
    if (::lseek(errors.get(), 0, SEEK_SET) == 0) {
        platform::read_all(errors.get(), outcome.errors);
    }
    std::fputs(outcome.errors.c_str(), stderr);
    return outcome;
}

// Runs with_polkit(...) on a terminal of its own, where pkexec, with no agent to ask, asks for
// the password itself; answers the prompt with `password` (empty unless given). Gives the status
// and all the terminal showed.
Outcome prompt_with_polkit(const std::vector<std::string>& options, const TestUser& user,
                           const std::vector<std::string>& command,
                           const std::string& password = "") {
    std::vector<std::string> args = with_polkit(options, user, command);
    std::vector<char*> argv = platform::null_terminated(args);
    Outcome outcome;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no terminal";
        return outcome;
    }
    const std::string slave = ::ptsname(master);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (::setsid() < 0 || fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) {
            ::_exit(126);
        }
        for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            ::dup2(fd, target);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The agent prints "Password: " and then turns echo off, flushing what was typed so far: an
    // answer written in between is lost. The slave's settings show when the agent reads.
    // Opened once the prompt shows and held only until the answer is written: an open slave
    // keeps the end of the output away, also where no prompt ever comes.
    int watch = -1;
    const auto echo_off = [&watch] {
        termios settings{};
        return ::tcgetattr(watch, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
    };
    // Until every process has let go of the terminal; a minute of silence at most, so that an
    // answer that is never read fails the test instead of hanging it.
    bool prompted = false;
    bool answered = false;
    int silent_ms = 0;
    for (;;) {
        if (prompted && !answered && watch < 0) {
            watch = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        if (prompted && !answered && (watch < 0 || echo_off())) {
            answered = platform::write_all(master, password + "\n");
            if (watch >= 0) {
                ::close(watch);
                watch = -1;
            }
        }
        // Short waits only while the answer is due, since no event tells of the change of echo.
        const int wait_ms = prompted && !answered ? 50 : 60000;
        struct pollfd p = {master, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 || (ready == 0 && (silent_ms += wait_ms) >= 60000)) {
            ADD_FAILURE() << "the terminal stayed silent; it showed:\n" << outcome.output;
            break;
        }
        if (ready == 0) {
            continue;
        }
        silent_ms = 0;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        outcome.output.append(buffer, static_cast<std::size_t>(n));
        prompted = prompted || outcome.output.find("Password: ") != std::string::npos;
    }
    if (watch >= 0) {
        ::close(watch);
    }
    ::close(master);
    outcome.status = wait_status(child);
    return outcome;
}

// The shipped actions, naming `launcher` and `rule_program` as their programs (and the switch-off
// program beside the rule program), in a file of `files`.
fs::path action_file(const TempDir& files, const fs::path& launcher, const fs::path& rule_program) {
    std::string action = read_file(ORVANTIX_SOURCE_DIR "/packaging/org.orvantix.vpn.policy.in");
    const fs::path off_program = rule_program.parent_path() / platform::kAutostartOffFile;
    for (const auto& [name, program] : {std::pair{"orvantix-vpn-elevate", launcher},
                                        std::pair{"orvantix-vpn-autostart-rule", rule_program},
                                        std::pair{"orvantix-vpn-autostart-off", off_program}}) {
        const std::string placeholder = std::string("@ORVANTIX_PREFIX@/") + name;
        for (auto at = action.find(placeholder); at != std::string::npos;
             at = action.find(placeholder)) {
            action.replace(at, placeholder.size(), program.string());
        }
    }
    const fs::path file =
        files.path() /
        ("action-" + std::to_string(std::hash<std::string>{}(launcher.string())) + ".policy");
    std::ofstream(file) << action;
    return file;
}

fs::path action_file(const TempDir& files, const ProgramFolder& folder) {
    return action_file(files, folder.launcher(), folder.rule_program());
}

// Our two actions alone beside the machine's, and among as many more as a machine with many
// installed programs has: polkitd's order of actions changes with their number, and pkexec takes
// the first whose program matches.
struct ActionTable {
    const char* what;
    std::vector<std::string> options;
};
const ActionTable kActionTables[] = {
    {"our actions alone", {}},
    {"600 more actions", {"--unused-actions", "600"}},
};

class ThroughPolkit : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for polkitd and a mount namespace";
        }
        user_ = find_test_user();
        if (!user_) {
            GTEST_SKIP() << "no user orvantix-test (tests/support/test-user.sh makes it)";
        }
    }

    // The autostart rule as the rule program writes it, for `program` and the user `name`, in a
    // file named `file_name` (the rule program's own name for it unless given).
    std::string rule_file(const std::string& program, const std::string& name,
                          std::string file_name = {}) const {
        if (file_name.empty()) {
            file_name = platform::autostart_rule_file(user_->uid);
        }
        const fs::path path =
            files_.path() /
            ("rule-" + std::to_string(std::hash<std::string>{}(program + name + file_name)));
        fs::create_directory(path);
        const fs::path file = path / file_name;
        std::ofstream(file) << elevate::autostart_rule(program, name);
        return file.string();
    }

    std::vector<std::string> local_session() const { return {"--session", user_->name, "local"}; }

    std::optional<TestUser> user_;
    TempDir files_;
};

TEST_F(ThroughPolkit, TheClientRunsWithRightsOnlyWhenPolkitGrantsTheAction) {
    const auto& user = user_;
    ProgramFolder folder;
    const fs::path actions = action_file(files_, folder);
    const std::string ours = folder.launcher().string();
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    // A logon start (the entry's "--minimized") asks polkitd first and, without the grant,
    // starts the client without rights rather than have pkexec ask; the client's own request
    // for rights (which passes "--minimized" on after a logon start) always goes to pkexec.
    enum Logon { kWithRights, kWithoutRights, kRefused };
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool runs;
        Logon logon;
    };
    const Case cases[] = {
        {"our action granted",
         {"--grant", user->name, "YES", "org.orvantix.vpn.elevate"},
         true,
         kWithRights},
        {"refused", {"--grant", user->name, "NO"}, false, kWithoutRights},
        // A grant of the rule program's action is no grant to connect.
        {"the autostart action granted",
         {"--grant", user->name, "YES", "org.orvantix.vpn.autostart"},
         false,
         kWithoutRights},
        {"the autostart rule in a local active session",
         with({"--rule", rule_file(ours, user->name)}, local_session()), true, kWithRights},
        // Only the logon counts: SSH, a session in the background, cron.
        {"the autostart rule in a remote session",
         {"--rule", rule_file(ours, user->name), "--session", user->name, "remote"},
         false,
         kWithoutRights},
        {"the autostart rule in an inactive session",
         {"--rule", rule_file(ours, user->name), "--session", user->name, "inactive"},
         false,
         kWithoutRights},
        {"the autostart rule outside a session",
         {"--rule", rule_file(ours, user->name)},
         false,
         kWithoutRights},
        // polkitd cannot tell pkcheck which program the grant is for: where an old rule names
        // a launcher that is no longer installed there, pkexec has the last word.
        {"the autostart rule of another program",
         with({"--rule", rule_file("/opt/orvantix-vpn/orvantix-vpn-elevate", user->name)},
              local_session()),
         false, kRefused},
        {"the autostart rule of another user",
         with({"--rule", rule_file(ours, "root")}, local_session()), false, kWithoutRights},
    };
    for (const Case& c : cases) {
        for (const bool logon : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (logon ? ", at logon" : ", asked by the client"));
            std::vector<std::string> options = c.options;
            options.insert(options.begin(), {"--action", actions.string()});
            std::vector<std::string> command = {ours, "--minimized"};
            if (!logon) {
                command.insert(command.begin(), std::string(platform::kAskRightsEnv) + "=1");
            }
            const Outcome outcome = run_with_polkit(options, *user, command);
            if (outcome.status == kSkip) {
                GTEST_SKIP() << "polkitd cannot run here";
            }
            auto report = parse_report(outcome.output);
            if (logon && c.logon == kWithoutRights) {
                // The client as the user with nothing more, told why.
                EXPECT_EQ(outcome.status, 0);
                const std::string uid = std::to_string(user->uid);
                EXPECT_EQ(report["uid"], std::vector<std::string>{uid + "," + uid + "," + uid});
                EXPECT_EQ(report["CapEff"], std::vector<std::string>{"0000000000000000"});
                EXPECT_TRUE(report["host.uid"].empty());
                EXPECT_EQ(report["arg"], std::vector<std::string>{"--minimized"});
                const auto& env = report["env"];
                EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
                    return e.starts_with("ORVANTIX_VPN_NO_RIGHTS=") && e.size() > 23;
                }));
                EXPECT_EQ(std::find(env.begin(), env.end(), "ORVANTIX_VPN_RESTARTED=1"), env.end());
                continue;
            }
            if (logon ? c.logon == kRefused : !c.runs) {
                // pkexec's "not authorised"; the client never started.
                EXPECT_EQ(outcome.status, 127);
                EXPECT_EQ(outcome.output, "");
                continue;
            }
            EXPECT_EQ(outcome.status, 0);
            const std::string uid = std::to_string(user->uid);
            EXPECT_EQ(report["uid"], std::vector<std::string>{uid + "," + uid + "," + uid});
            // No right in the client; the core its host starts has them.
            EXPECT_EQ(report["CapEff"], std::vector<std::string>{"0000000000000000"});
            EXPECT_EQ(report["CapPrm"], std::vector<std::string>{"0000000000000000"});
            EXPECT_EQ(report["CapAmb"], std::vector<std::string>{"0000000000000000"});
            EXPECT_EQ(report["core.CapEff"], std::vector<std::string>{"0000000000003400"});
            EXPECT_EQ(report["core.CapAmb"], std::vector<std::string>{"0000000000003400"});
            // The host holds them out of the client's reach.
            EXPECT_EQ(report["host.CapPrm"], std::vector<std::string>{"0000000000003400"});
            EXPECT_EQ(report["host.CapEff"], std::vector<std::string>{"0000000000000000"});
            EXPECT_EQ(report["host.ptrace"], std::vector<std::string>{"EPERM"});
            EXPECT_EQ(report["host.mem"], std::vector<std::string>{"EACCES"});
            EXPECT_EQ(report["arg"], std::vector<std::string>{"--minimized"});
            const auto& env = report["env"];
            EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:5"), env.end());
            EXPECT_NE(std::find(env.begin(), env.end(), "ORVANTIX_VPN_RESTARTED=1"), env.end());
            EXPECT_EQ(std::find(env.begin(), env.end(), "LD_LIBRARY_PATH=/tmp"), env.end());
        }
    }
}

// With rights SINGBOX_PATH runs only a real core: links resolved, a file itself named sing-box in
// folders only root may change. A root-owned interpreter or tool named instead (directly,
// through a link of the user's, or by a relative path climbing out of the program folder) would
// run the user's own code with the network capabilities: here start-up code in the user's home
// that leaves a marker there. The core that runs sees nothing of the user's.
TEST_F(ThroughPolkit, WithRightsSingboxPathRunsOnlyARealCore) {
    for (const char* program : {"/usr/bin/python3", "/usr/bin/git"}) {
        if (!fs::exists(program)) {
            GTEST_SKIP() << program << " is missing (scripts/install-deps installs it)";
        }
    }
    ProgramFolder folder;
    const fs::path actions = action_file(files_, folder);
    // The user's home for these runs, shown at its place.
    const fs::path home = files_.path() / "home";
    const fs::path at = user_->home;
    const fs::path python = fs::canonical("/usr/bin/python3");
    const fs::path site = home / ".local" / "lib" / python.filename() / "site-packages";
    fs::create_directories(site);
    std::ofstream(site / "usercustomize.py")
        << "open(\"" << (at / "python-ran").string() << "\", \"w\").close()\n";
    // Arguments follow an alias: ": " takes them.
    std::ofstream(home / ".gitconfig")
        << "[alias]\n\trun = \"!touch " << (at / "git-ran").string() << "; :\"\n";
    fs::create_symlink("/usr/bin/python3", home / "sing-box");
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user_->uid, user_->gid), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), user_->uid, user_->gid), 0);
    // A real core in root's folders beside the program folder.
    const fs::path cores = folder.path().parent_path() / "cores";
    fs::create_directory(cores);
    fs::permissions(cores, fs::perms(0755));
    fs::copy_file(folder.core(), cores / "sing-box");
    std::string climb;
    for (auto part = folder.path().begin(); ++part != folder.path().end();) {
        climb += "../";
    }
    struct Case {
        std::string singbox_path;
        std::string resolved;  // the file a refusal names; empty where the core runs
    };
    const Case cases[] = {
        {"/usr/bin/python3", python},         {"/usr/bin/git", fs::canonical("/usr/bin/git")},
        {(at / "sing-box").string(), python}, {climb + "usr/bin/python3", python},
        {(cores / "sing-box").string(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.singbox_path);
        const Outcome outcome = run_with_polkit(
            {"--action", actions.string(), "--grant", user_->name, "YES",
             "org.orvantix.vpn.elevate", "--bind", home.string(), at.string()},
            *user_,
            {"SINGBOX_PATH=" + c.singbox_path, "XDG_CONFIG_HOME=" + (at / ".config").string(),
             "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user_->uid), folder.launcher().string(),
             "--minimized"});
        if (outcome.status == kSkip) {
            GTEST_SKIP() << "polkitd cannot run here";
        }
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        auto report = parse_report(outcome.output);
        for (const char* marker : {"python-ran", "git-ran"}) {
            EXPECT_FALSE(fs::exists(home / marker)) << marker;
            fs::remove(home / marker);
        }
        if (!c.resolved.empty()) {
            // The client gets the refusal, naming what the user set and what it came to.
            if (report["core.refused"].size() != 1) {
                ADD_FAILURE() << "not refused:\n" << outcome.output;
                continue;
            }
            const std::string& refusal = report["core.refused"].front();
            EXPECT_NE(refusal.find("SINGBOX_PATH=" + c.singbox_path), std::string::npos) << refusal;
            EXPECT_NE(refusal.find(c.resolved), std::string::npos) << refusal;
            EXPECT_TRUE(report["core.arg0"].empty());
            continue;
        }
        EXPECT_EQ(report["core.arg0"], std::vector<std::string>{(cores / "sing-box").string()});
        EXPECT_EQ(report["core.CapEff"], std::vector<std::string>{"0000000000003400"});
        const auto& env = report["core.env"];
        EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + cores.string()), env.end());
        for (const std::string& entry : env) {
            EXPECT_FALSE(entry.starts_with("XDG_")) << entry;
            EXPECT_EQ(entry.find(user_->home), std::string::npos) << entry;
        }
    }
}

// Owners count only where the kernel vouches for them. A FUSE server of the tests' own reports,
// over a folder of the user's in root's folders, a folder and a "sing-box" of root's whose bytes
// are the identity probe: with the grant to connect it must never run as the core (its report
// would show as core.*), and the refusal names the file. Mounted by the user's own server through
// the real set-uid fusermount3 (nosuid, as every such mount), and by one of root's without
// nosuid and open to every user: the file system's kind alone refuses it then.
TEST_F(ThroughPolkit, WithRightsACoreOnAFuseFileSystemNeverRuns) {
    if (!fs::exists("/usr/bin/fusermount3")) {
        GTEST_SKIP() << "fusermount3 is missing (scripts/install-deps installs fuse3)";
    }
    ProgramFolder folder;
    const fs::path actions = action_file(files_, folder);
    const fs::path beside = folder.path().parent_path();
    const fs::path mount_point = beside / "fuse";
    fs::create_directory(mount_point);
    ASSERT_EQ(::chown(mount_point.c_str(), user_->uid, user_->gid), 0);
    const fs::path server = beside / "fuse-core";
    fs::copy_file(ORVANTIX_FUSE_CORE, server);
    fs::permissions(server, fs::perms(0755));
    const fs::path core = mount_point / "sing-box";
    // As the user: what the mount reports, then the launcher with SINGBOX_PATH there.
    const std::vector<std::string> script = {
        "/bin/sh",
        "-c",
        "stat -c 'fuse.stat=%u %g %a %F' \"$1\" \"$1/sing-box\" && "
        "findmnt -n -o OPTIONS \"$1\" | sed 's/^/fuse.mount=/' && "
        "SINGBOX_PATH=\"$1/sing-box\" \"$2\" --minimized",
        "sh",
        mount_point.string(),
        folder.launcher().string()};
    struct Case {
        const char* what;
        std::vector<std::string> mount;  // the server's arguments before the command
        bool users;                      // run by the user, else by root
    };
    const Case cases[] = {
        {"the user's, through fusermount3", {}, true},
        {"root's, without nosuid", {"-o", "suid,allow_other"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> serve = {server.string()};
        serve.insert(serve.end(), c.mount.begin(), c.mount.end());
        serve.insert(serve.end(), {mount_point.string(), folder.core().string(), "--"});
        std::vector<std::string> command = c.users ? serve : std::vector<std::string>{};
        command.insert(command.end(), script.begin(), script.end());
        const Outcome outcome =
            run_with_polkit({"--action", actions.string(), "--grant", user_->name, "YES",
                             "org.orvantix.vpn.elevate", "--fuse-device"},
                            *user_, command, c.users ? std::vector<std::string>{} : serve);
        if (outcome.status == kSkip) {
            GTEST_SKIP() << "polkitd cannot run here";
        }
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        auto report = parse_report(outcome.output);
        // Root's, as far as the owners that the file system reports go.
        ASSERT_EQ(report["fuse.stat"],
                  (std::vector<std::string>{"0 0 755 directory", "0 0 755 regular file"}))
            << outcome.output;
        ASSERT_EQ(report["fuse.mount"].size(), 1u) << outcome.output;
        EXPECT_EQ(report["fuse.mount"].front().find("nosuid") != std::string::npos, c.users)
            << report["fuse.mount"].front();
        EXPECT_TRUE(report["core.arg0"].empty()) << outcome.output;
        ASSERT_EQ(report["core.refused"].size(), 1u) << outcome.output;
        const std::string& refusal = report["core.refused"].front();
        EXPECT_NE(refusal.find("SINGBOX_PATH=" + core.string()), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(core.string() + ")"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("FUSE"), std::string::npos) << refusal;
    }
}

// A mount flagged nosuid (what udisks makes of a removable disk) holds root's folders and a
// root's copy of the core: refused. The same mount remounted suid: the core runs with the rights,
// so the flag alone decides. A single file of such a mount bound over root's core in root's
// folders (a mount of its own, which the folders do not show): refused too.
TEST_F(ThroughPolkit, WithRightsACoreOnANosuidMountIsRefused) {
    ProgramFolder folder;
    const fs::path actions = action_file(files_, folder);
    const fs::path disk = folder.path().parent_path() / "disk";
    fs::create_directory(disk);
    fs::permissions(disk, fs::perms(0755));
    const fs::path on_disk = disk / "cores" / "sing-box";
    const fs::path in_roots = folder.path().parent_path() / "cores" / "sing-box";
    fs::create_directory(in_roots.parent_path());
    fs::permissions(in_roots.parent_path(), fs::perms(0755));
    fs::copy_file(folder.core(), in_roots);
    fs::permissions(in_roots, fs::perms(0755));
    const std::string mount = "mount -t tmpfs -o nosuid,nodev,mode=0755 tmpfs " + disk.string() +
                              " && install -d -m 0755 " + on_disk.parent_path().string() +
                              " && install -m 0755 " + folder.core().string() + " " +
                              on_disk.string();
    struct Case {
        const char* what;
        std::string arrange;  // after the mount
        fs::path core;
        bool runs;
    };
    const Case cases[] = {
        {"nosuid", "", on_disk, false},
        {"remounted suid", " && mount -o remount,suid " + disk.string(), on_disk, true},
        {"bound over root's core from nosuid",
         " && mount --bind " + on_disk.string() + " " + in_roots.string(), in_roots, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = mount + c.arrange + " && findmnt -n -o OPTIONS -T " +
                                  c.core.string() + " | sed 's/^/mount=/'";
        const Outcome outcome = run_with_polkit(
            {"--action", actions.string(), "--grant", user_->name, "YES",
             "org.orvantix.vpn.elevate", "--first", first},
            *user_, {"SINGBOX_PATH=" + c.core.string(), folder.launcher().string(), "--minimized"});
        if (outcome.status == kSkip) {
            GTEST_SKIP() << "polkitd cannot run here";
        }
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        auto report = parse_report(outcome.output);
        ASSERT_EQ(report["mount"].size(), 1u) << outcome.output;
        EXPECT_EQ(report["mount"].front().find("nosuid") != std::string::npos, !c.runs)
            << report["mount"].front();
        if (c.runs) {
            EXPECT_EQ(report["core.arg0"], std::vector<std::string>{c.core.string()})
                << outcome.output;
            EXPECT_EQ(report["core.CapEff"], std::vector<std::string>{"0000000000003400"});
            continue;
        }
        EXPECT_TRUE(report["core.arg0"].empty()) << outcome.output;
        ASSERT_EQ(report["core.refused"].size(), 1u) << outcome.output;
        const std::string& refusal = report["core.refused"].front();
        EXPECT_NE(refusal.find("SINGBOX_PATH=" + c.core.string()), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("nosuid"), std::string::npos) << refusal;
    }
}

// A program folder the user may change (a build folder of the user's, say), or one in a folder
// the user may change, or one on a mount flagged nosuid (where owners are not the system's word),
// or one in a folder on such a mount (root's own mount there proves nothing: whoever controls the
// folder above controls what is mounted below), gets no rights however polkit answers, and ends
// with pkexec's "not authorised", so that the asking client keeps running rather than wait for a
// copy that never comes; the refusal names the folder at fault. The rule program, beside the
// launcher, writes no rule from there either.
TEST_F(ThroughPolkit, AFolderTheUserCanChangeGetsNoRights) {
    // Each gives the options of with-polkit.sh that finish the arrangement.
    const auto owned_by_user = [this](const fs::path& folder) {
        EXPECT_EQ(::chown(folder.c_str(), user_->uid, user_->gid), 0);
        return std::vector<std::string>{};
    };
    const auto nosuid = [](const fs::path& folder) {
        return "mount --bind " + folder.string() + " " + folder.string() + " && mount -o " +
               "remount,bind,nosuid " + folder.string();
    };
    const auto on_nosuid_mount = [nosuid](const fs::path& folder) {
        return std::vector<std::string>{"--first", nosuid(folder)};
    };
    // Root's tmpfs, without nosuid, over the program folder, holding its programs again.
    const auto tmpfs_below_nosuid = [nosuid](const fs::path& folder) {
        const std::string f = folder.string();
        return std::vector<std::string>{
            "--first", "d=$(mktemp -d) && cp -a " + f + " \"$d/p\" && " +
                           nosuid(folder.parent_path()) + " && mount -t tmpfs -o mode=0755 tmpfs " +
                           f + " && cp -a \"$d/p/.\" " + f + " && rm -r \"$d\""};
    };
    // Which folder the arrangement is for, and which one the refusal names.
    enum Which { kFolder, kAbove };
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(const fs::path&)> arrange;
        Which arranged;
        Which named;
    };
    const Case cases[] = {
        {"the folder the user's", owned_by_user, kFolder, kFolder},
        {"a folder above the user's", owned_by_user, kAbove, kAbove},
        {"the folder on a nosuid mount", on_nosuid_mount, kFolder, kFolder},
        {"a folder above on a nosuid mount", on_nosuid_mount, kAbove, kAbove},
        {"root's tmpfs in a folder on a nosuid mount", tmpfs_below_nosuid, kFolder, kAbove},
    };
    for (const Case& c : cases) {
        ProgramFolder folder;
        const auto at = [&folder](Which which) {
            return which == kFolder ? folder.path() : folder.path().parent_path();
        };
        const std::vector<std::string> arranged = c.arrange(at(c.arranged));
        // The folder's path and then what is said of it, not a folder below it.
        const std::string named = at(c.named).string();
        const std::vector<std::pair<std::vector<std::string>, const char*>> programs = {
            {{folder.launcher().string(), "--minimized"}, "org.orvantix.vpn.elevate"},
            {{folder.rule_program().string(), "enable"}, "org.orvantix.vpn.autostart"}};
        for (const auto& [command, action] : programs) {
            SCOPED_TRACE(std::string(c.what) + ": " + command.front());
            std::vector<std::string> options = {"--action", action_file(files_, folder).string(),
                                                "--grant",  user_->name,
                                                "YES",      action};
            options.insert(options.end(), arranged.begin(), arranged.end());
            const Outcome outcome = run_with_polkit(options, *user_, command);
            if (outcome.status == kSkip) {
                GTEST_SKIP() << "polkitd cannot run here";
            }
            EXPECT_EQ(outcome.status, 127);
            EXPECT_EQ(outcome.output, "");
            EXPECT_TRUE(outcome.errors.find(named + " (") != std::string::npos ||
                        outcome.errors.find(named + ": ") != std::string::npos)
                << outcome.errors;
        }
    }
}

// A sibling that the user may change (the client beside the launcher, the launcher that the rules
// name beside the rule programs) in an otherwise root's folder ends the program before pkexec:
// nobody is asked for a password for what would be refused after it. On a terminal of its own,
// where pkexec would ask itself.
TEST_F(ThroughPolkit, ASiblingTheUserOwnsEndsItBeforeAnybodyIsAsked) {
    ProgramFolder folder;
    const fs::path actions = action_file(files_, folder);
    struct Case {
        std::vector<std::string> command;
        fs::path sibling;
    };
    const Case cases[] = {
        {{folder.launcher().string()}, folder.client()},
        {{folder.rule_program().string(), "enable"}, folder.launcher()},
        {{folder.off_program().string()}, folder.launcher()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        ASSERT_EQ(::chown(c.sibling.c_str(), user_->uid, user_->gid), 0);
        const Outcome outcome =
            prompt_with_polkit({"--action", actions.string()}, *user_, c.command);
        ASSERT_EQ(::chown(c.sibling.c_str(), 0, 0), 0);
        if (outcome.status == kSkip) {
            GTEST_SKIP() << "polkitd cannot run here";
        }
        EXPECT_EQ(outcome.status, 127) << outcome.output;
        EXPECT_EQ(outcome.output.find("AUTHENTICATING"), std::string::npos) << outcome.output;
        EXPECT_NE(
            outcome.output.find(c.sibling.string() + " (владелец " + std::to_string(user_->uid)),
            std::string::npos)
            << outcome.output;
    }
}

// The rule programs have an action each, chosen by their own paths whatever polkitd's order of
// actions: only a grant of the rule program's action writes the rule, and only a grant of the
// switch-off program's action removes it. A grant of the connect action (a kept password, the
// autostart rule) reaches neither, nor, through the launcher, the rule; the user's own grant to
// switch off writes nothing. polkitd knows that writing needs an administrator and is never
// kept, and that switching off needs the user himself.
TEST_F(ThroughPolkit, OnlyItsOwnActionChangesTheRule) {
    ProgramFolder folder;
    const fs::path actions = action_file(files_, folder);
    const std::string rule_program = folder.rule_program().string();
    const std::string off_program = folder.off_program().string();
    const std::string rule = "/etc/polkit-1/rules.d/" + platform::autostart_rule_file(user_->uid);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> command;
        bool enabling;
        bool changes;
    };
    std::vector<Case> cases;
    const auto grant = [&](const char* action) {
        return std::vector<std::string>{"--grant", user_->name, "YES", action};
    };
    for (const bool enabling : {true, false}) {
        const std::vector<std::string> command =
            enabling ? std::vector<std::string>{rule_program, "enable"}
                     : std::vector<std::string>{off_program};
        const char* own =
            enabling ? "org.orvantix.vpn.autostart" : "org.orvantix.vpn.autostart-off";
        const char* other =
            enabling ? "org.orvantix.vpn.autostart-off" : "org.orvantix.vpn.autostart";
        cases.push_back({"its action granted", grant(own), command, enabling, true});
        cases.push_back(
            {"the other rule program's action granted", grant(other), command, enabling, false});
        cases.push_back({"the connect action granted", grant("org.orvantix.vpn.elevate"), command,
                         enabling, false});
        // Under a name of its own, so that the rule program's file shows only when it ran.
        cases.push_back({"the autostart rule",
                         {"--rule", rule_file(folder.launcher(), user_->name, "59-kept.rules"),
                          "--session", user_->name, "local"},
                         command,
                         enabling,
                         false});
    }
    cases.push_back({"the launcher asked for the rule, the connect action granted",
                     grant("org.orvantix.vpn.elevate"),
                     {folder.launcher().string(), "--autostart-rule", "enable"},
                     true,
                     false});
    for (const ActionTable& table : kActionTables) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(table.what) + ": " + c.what + ", " + c.command.front());
            std::vector<std::string> options = c.options;
            options.insert(options.begin(), {"--action", actions.string()});
            options.insert(options.end(), table.options.begin(), table.options.end());
            // Switching off finds a rule to remove; what is left shows whether it ran.
            if (!c.enabling) {
                options.insert(options.end(),
                               {"--rule", rule_file(folder.launcher(), user_->name)});
            }
            std::vector<std::string> command = {
                "/bin/sh", "-c",
                "\"$@\"; status=$?; [ -e " + rule + " ] && echo rule; exit $status", "sh"};
            command.insert(command.end(), c.command.begin(), c.command.end());
            const Outcome outcome = run_with_polkit(options, *user_, command);
            if (outcome.status == kSkip) {
                GTEST_SKIP() << "polkitd cannot run here";
            }
            EXPECT_EQ(outcome.status, c.changes ? 0 : 127);
            EXPECT_EQ(outcome.output, c.enabling == c.changes ? "rule\n" : "");
        }
    }

    // pkaction prints no Cyrillic (it sets no locale): the messages are checked in the installed
    // file.
    const std::pair<const char*, std::multimap<std::string, std::string>> described_actions[] = {
        {"org.orvantix.vpn.autostart",
         {{"implicit any", "auth_admin"},
          {"implicit inactive", "auth_admin"},
          {"implicit active", "auth_admin"},
          {"annotation", "org.freedesktop.policykit.exec.path -> " + rule_program}}},
        {"org.orvantix.vpn.autostart-off",
         {{"implicit any", "auth_self"},
          {"implicit inactive", "auth_self"},
          {"implicit active", "auth_self"},
          {"annotation", "org.freedesktop.policykit.exec.path -> " + off_program}}},
    };
    for (const auto& [action, expected] : described_actions) {
        SCOPED_TRACE(action);
        const Outcome described =
            run_with_polkit({"--action", actions.string()}, *user_,
                            {"/usr/bin/pkaction", "--verbose", "--action-id", action});
        EXPECT_EQ(described.status, 0);
        // pkaction's "  key:   value" lines.
        std::multimap<std::string, std::string> fields;
        std::istringstream lines(described.output);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(':');
            const auto value = line.find_first_not_of(' ', colon + 1);
            if (colon != std::string::npos && value != std::string::npos) {
                const auto key = line.find_first_not_of(' ');
                fields.emplace(line.substr(key, colon - key), line.substr(value));
            }
        }
        for (const auto& field : expected) {
            const auto [from, to] = fields.equal_range(field.first);
            EXPECT_TRUE(
                std::any_of(from, to, [&](const auto& f) { return f.second == field.second; }))
                << field.first << ": " << field.second << "\nin:\n"
                << described.output;
        }
    }
}

// A user who is no administrator switches his own autostart off with his own password, through
// the real pkexec and polkitd; the rule of another user stays, and a wrong password removes
// nothing. The user's own agent (pkttyagent) asks: pkexec's built-in one cannot complete an
// authentication on this polkit ("No session for cookie").
TEST_F(ThroughPolkit, TheUserSwitchesHisOwnAutostartOff) {
    ProgramFolder folder;
    const std::string own = platform::autostart_rule_file(user_->uid);
    const std::string others = platform::autostart_rule_file(65534);
    const std::string password = "own-Password-1";
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "his password" : "a wrong password");
        const Outcome outcome = prompt_with_polkit(
            {"--action", action_file(files_, folder).string(), "--rule",
             rule_file(folder.launcher(), user_->name), "--rule",
             rule_file(folder.launcher(), "nobody", others), "--password", user_->name, password,
             "--session", user_->name, "local"},
            *user_,
            {"/bin/sh", "-c", "\"$@\"; status=$?; ls /etc/polkit-1/rules.d; exit $status", "sh",
             "/bin/sh", "-c",
             // The agent for this process, which then becomes the switch-off program.
             "d=$(mktemp -d) && mkfifo \"$d/ready\" || exit 1\n"
             "/usr/bin/pkttyagent --process $$ --notify-fd 5 5>\"$d/ready\" &\n"
             "cat \"$d/ready\"; rm -r \"$d\"; exec \"$@\"",
             "sh", folder.off_program().string()},
            right ? password : "wrong");
        if (outcome.status == kSkip) {
            GTEST_SKIP() << "polkitd cannot run here";
        }
        EXPECT_EQ(outcome.status, right ? 0 : 127) << outcome.output;
        // Asked for his own password, not an administrator's.
        EXPECT_NE(outcome.output.find("AUTHENTICATING FOR org.orvantix.vpn.autostart-off "),
                  std::string::npos)
            << outcome.output;
        EXPECT_NE(outcome.output.find("Authenticating as: " + user_->name), std::string::npos)
            << outcome.output;
        EXPECT_EQ(outcome.output.find(own) == std::string::npos, right) << outcome.output;
        EXPECT_NE(outcome.output.find(others), std::string::npos) << outcome.output;
    }
}

// What the user is told: connecting, the lasting grant of the rule program and switching it off
// each show their own action and message, whatever polkitd's order of actions.
TEST_F(ThroughPolkit, EachPromptSaysWhatIsGranted) {
    ProgramFolder folder;
    const fs::path actions = action_file(files_, folder);
    const std::string connect = "Для подключения ORVANTIX VPN нужны права на настройку сети";
    const std::string grant =
        "ORVANTIX VPN будет запускаться при входе этого пользователя в систему с правами на "
        "настройку сети, без запроса пароля";
    const std::string off =
        "Автозапуск ORVANTIX VPN при входе этого пользователя в систему будет выключен";
    struct Case {
        std::vector<std::string> command;
        std::string action;
        std::string message;
        std::string not_shown;
    };
    const Case cases[] = {
        // The client's own request for rights, which passes "--minimized" on after a logon start.
        {{std::string(platform::kAskRightsEnv) + "=1", folder.launcher().string(), "--minimized"},
         "org.orvantix.vpn.elevate",
         connect,
         grant},
        {{folder.rule_program().string(), "enable"}, "org.orvantix.vpn.autostart", grant, connect},
        {{folder.off_program().string()}, "org.orvantix.vpn.autostart-off", off, grant},
    };
    for (const ActionTable& table : kActionTables) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(table.what) + ": " + c.action);
            std::vector<std::string> options = {"--action", actions.string()};
            options.insert(options.end(), table.options.begin(), table.options.end());
            const Outcome outcome = prompt_with_polkit(options, *user_, c.command);
            if (outcome.status == kSkip) {
                GTEST_SKIP() << "polkitd cannot run here";
            }
            // The empty password is wrong: nothing runs.
            EXPECT_EQ(outcome.status, 127) << outcome.output;
            EXPECT_NE(outcome.output.find("AUTHENTICATING FOR " + c.action + " "),
                      std::string::npos)
                << outcome.output;
            EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
            EXPECT_EQ(outcome.output.find(c.not_shown), std::string::npos) << outcome.output;
        }
    }
}

// pkexec --user asks for the same action with another target: the rule grants root alone. A probe
// stands in for the launcher, so that whatever runs shows whom it runs as.
TEST_F(ThroughPolkit, TheAutostartRuleGrantsNoOtherTargetUser) {
    ProgramFolder folder;
    const std::string probe = folder.client().string();
    std::vector<std::string> options = {
        "--action", action_file(files_, folder.client(), folder.rule_program()).string(), "--rule",
        rule_file(probe, user_->name)};
    options.insert(options.end(), {"--session", user_->name, "local"});
    const Outcome as_root = run_with_polkit(options, *user_, {"/usr/bin/pkexec", probe});
    if (as_root.status == kSkip) {
        GTEST_SKIP() << "polkitd cannot run here";
    }
    EXPECT_EQ(as_root.status, 0);
    EXPECT_EQ(parse_report(as_root.output)["uid"], std::vector<std::string>{"0,0,0"});

    const Outcome as_other =
        run_with_polkit(options, *user_, {"/usr/bin/pkexec", "--user", "nobody", probe});
    EXPECT_EQ(as_other.status, 127);
    EXPECT_EQ(as_other.output, "");
}

}  // namespace
}  // namespace orvantix::testing
