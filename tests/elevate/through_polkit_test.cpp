// The whole way with the real pkexec and polkitd (in a private mount namespace of their own):
// the user starts the launcher, polkit decides, and the client comes up as the user with
// network rights, or nothing runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "elevate/autostart_rule.h"
#include "launch_harness.h"
#include "platform/c_strings.h"
#include "platform/elevation.h"
#include "platform/file_io.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kSkip = 77;

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs tests/support/polkit/with-polkit.sh with `options`, then the launcher as `user` with a
// session environment of its own (and junk that must not pass).
Outcome run_with_polkit(const std::vector<std::string>& options, const TestUser& user,
                        const fs::path& launcher) {
    std::vector<std::string> args = {"/bin/bash",
                                     ORVANTIX_SOURCE_DIR "/tests/support/polkit/with-polkit.sh"};
    args.insert(args.end(), options.begin(), options.end());
    const std::vector<std::string> tail = {"--",
                                           "setpriv",
                                           "--reuid=" + std::to_string(user.uid),
                                           "--regid=" + std::to_string(user.gid),
                                           "--init-groups",
                                           "--",
                                           "env",
                                           "-i",
                                           "DISPLAY=:5",
                                           "LD_LIBRARY_PATH=/tmp",
                                           "PATH=/usr/bin:/bin",
                                           launcher.string(),
                                           "--minimized"};
    args.insert(args.end(), tail.begin(), tail.end());
    std::vector<char*> argv = platform::null_terminated(args);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Outcome outcome;
    platform::read_all(out[0], outcome.output);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(ThroughPolkit, TheClientRunsWithRightsOnlyWhenPolkitGrantsTheAction) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for polkitd and a mount namespace";
    }
    const auto user = find_test_user();
    if (!user) {
        GTEST_SKIP() << "no user orvantix-test (tests/support/test-user.sh makes it)";
    }
    ProgramFolder folder;
    TempDir files;
    // The shipped action, naming this copy of the launcher.
    std::string action = read_file(ORVANTIX_SOURCE_DIR "/packaging/org.orvantix.vpn.policy.in");
    const std::string placeholder = "@ORVANTIX_PREFIX@/orvantix-vpn-elevate";
    action.replace(action.find(placeholder), placeholder.size(), folder.launcher().string());
    const fs::path action_file = files.path() / "org.orvantix.vpn.policy";
    std::ofstream(action_file) << action;
    // The autostart rule as the launcher writes it, for this launcher and for others.
    const auto rule_file = [&](const std::string& launcher, const std::string& name) {
        const fs::path path =
            files.path() / ("rule-" + std::to_string(std::hash<std::string>{}(launcher + name)));
        fs::create_directory(path);
        const fs::path file = path / platform::autostart_rule_file(user->uid);
        std::ofstream(file) << elevate::autostart_rule(launcher, name);
        return file.string();
    };

    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool runs;
    };
    const Case cases[] = {
        {"our action granted", {"--grant", user->name, "YES", "org.orvantix.vpn.elevate"}, true},
        {"refused", {"--grant", user->name, "NO"}, false},
        {"the autostart rule", {"--rule", rule_file(folder.launcher().string(), user->name)}, true},
        {"the autostart rule of another program",
         {"--rule", rule_file("/opt/orvantix-vpn/orvantix-vpn-elevate", user->name)},
         false},
        {"the autostart rule of another user",
         {"--rule", rule_file(folder.launcher().string(), "root")},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = c.options;
        options.insert(options.begin(), {"--action", action_file.string()});
        const Outcome outcome = run_with_polkit(options, *user, folder.launcher());
        if (outcome.status == kSkip) {
            GTEST_SKIP() << "polkitd cannot run here";
        }
        if (!c.runs) {
            // pkexec's "not authorised"; the client never started.
            EXPECT_EQ(outcome.status, 127);
            EXPECT_EQ(outcome.output, "");
            continue;
        }
        EXPECT_EQ(outcome.status, 0);
        auto report = parse_report(outcome.output);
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

    // A program folder the user may change (a build folder of the user's, say) gets no rights,
    // however polkit answers, and ends with pkexec's "not authorised", so that the asking client
    // keeps running rather than wait for a copy that never comes.
    ProgramFolder users_folder;
    ASSERT_EQ(::chown(users_folder.path().c_str(), user->uid, user->gid), 0);
    const Outcome outcome =
        run_with_polkit({"--action", action_file.string(), "--grant", user->name, "YES"}, *user,
                        users_folder.launcher());
    if (outcome.status != kSkip) {
        EXPECT_EQ(outcome.status, 127);
        EXPECT_EQ(outcome.output, "");
    }
}

}  // namespace
}  // namespace orvantix::testing
