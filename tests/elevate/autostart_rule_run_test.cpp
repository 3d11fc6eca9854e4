// The autostart rule programs, run as pkexec runs them, inside a private mount namespace whose
// rules folder is a fresh tmpfs: the machine's own rules are never touched.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "elevate/autostart_rule.h"
#include "launch_harness.h"
#include "platform/file_io.h"
#include "support/files.h"

namespace orvantix::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRules = "/etc/polkit-1/rules.d";
// A user whose name holds what a JavaScript string must escape, known only inside the namespace.
constexpr uid_t kOddUid = 3999998;
constexpr const char* kOddName = "we\"ird\\user";

// Every file of the rules folder: "<name> <mode> <uid>:<gid>" and its content.
std::string list_rules() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(kRules)) {
        while (const dirent* e = ::readdir(dir)) {
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
                names.emplace_back(e->d_name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) {
        struct stat st {};
        const std::string path = std::string(kRules) + "/" + name;
        ::lstat(path.c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out += name + " " + mode + " " + std::to_string(st.st_uid) + ":" +
               std::to_string(st.st_gid) + "\n" + read_file(path);
    }
    return out;
}

// pkexec's run of `program` with `args` for the user kOddUid, whose process asked.
LaunchSetup as_pkexec_runs(const fs::path& program, const std::vector<std::string>& args) {
    LaunchSetup s;
    s.parent_uid = s.parent_gid = kOddUid;
    s.parent_env = {"DISPLAY=:7"};
    s.own_env = {"PKEXEC_UID=" + std::to_string(kOddUid)};
    s.argv = args;
    s.argv.insert(s.argv.begin(), program.string());
    return s;
}

// In a child of its own: a private mount namespace, a tmpfs over the rules folder and a password
// file that knows kOddName, then `prepare` and each run in turn. Returns, per run, "status <n>\n"
// and the rules folder's listing after it.
std::string run_in_namespace(const std::vector<LaunchSetup>& runs, const ProgramFolder& folder,
                             const std::function<void()>& prepare = {}) {
    const std::string passwd = (folder.path().parent_path() / "passwd").string();
    {
        std::ofstream out(passwd);
        out << read_file("/etc/passwd") << kOddName << ":x:" << kOddUid << ":" << kOddUid
            << "::/nonexistent:/bin/sh\n";
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", kRules, "tmpfs", 0, "mode=0700") != 0 ||
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            report = "namespace failed: " + std::string(std::strerror(errno));
        } else {
            if (prepare) {
                prepare();
            }
            for (const LaunchSetup& run : runs) {
                const LaunchResult result = launch_as_pkexec_would(run);
                report += "status " + std::to_string(result.status) + "\n" + list_rules();
            }
        }
        ::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    platform::read_all(pipe_fds[0], report);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return report;
}

bool can_run() {
    return ::geteuid() == 0 && fs::is_directory(kRules);
}

TEST(AutostartRuleProgram, WritesAndRemovesExactlyTheUsersRule) {
    if (!can_run()) {
        GTEST_SKIP() << "needs root for a mount namespace and " << kRules;
    }
    // The program folder's path needs escaping too. The rule names the launcher, not the program
    // that writes it.
    ProgramFolder folder("pro\"g\\ram");
    const std::string launcher = folder.launcher().string();
    std::string escaped_launcher;
    for (const char c : launcher) {
        if (c == '"' || c == '\\') {
            escaped_launcher += '\\';
        }
        escaped_launcher += c;
    }
    const std::string rule_file = "60-orvantix-vpn-autostart-3999998.rules 0644 0:0\n";
    const std::string rule =
        "polkit.addRule(function(action, subject) {\n"
        "    if (action.id == \"org.orvantix.vpn.elevate\" &&\n"
        "        ((action.lookup(\"program\") == \"" +
        escaped_launcher +
        "\" &&\n"
        "          action.lookup(\"user\") == \"root\") ||\n"
        "         (action.lookup(\"program\") === undefined &&\n"
        "          action.lookup(\"user\") === undefined)) &&\n"
        "        subject.user == \"we\\\"ird\\\\user\" &&\n"
        "        subject.local && subject.active) {\n"
        "        return polkit.Result.YES;\n"
        "    }\n"
        "});\n";

    const auto rule_program = [&](const std::vector<std::string>& args) {
        return as_pkexec_runs(folder.rule_program(), args);
    };
    const auto off_program = [&](const std::vector<std::string>& args) {
        return as_pkexec_runs(folder.off_program(), args);
    };
    const std::string report = run_in_namespace(
        {rule_program({"enable"}), rule_program({"enable"}), off_program({}), off_program({}),
         rule_program({"disable"}), rule_program({}), rule_program({"on"}),
         rule_program({"enable", "extra"}), rule_program({"--autostart-rule", "enable"}),
         off_program({"disable"}), off_program({"enable"})},
        folder);
    EXPECT_EQ(report, "status 0\n" + rule_file + rule +      // written
                          "status 0\n" + rule_file + rule +  // written again, the same
                          "status 0\n" +                     // removed
                          "status 0\n" +                     // nothing to remove
                          "status 127\n" + "status 127\n" + "status 127\n" + "status 127\n" +
                          "status 127\n" + "status 127\n" + "status 127\n");
}

// polkitd reads the rules as a user of its own, whatever the umask of the user who asked; the
// temporary copy of a writer killed before its rename goes with the next write, and nothing but
// the rule is left.
TEST(AutostartRuleProgram, WritesARuleThatPolkitdReadsAndNothingElse) {
    if (!can_run()) {
        GTEST_SKIP() << "needs root for a mount namespace and " << kRules;
    }
    ProgramFolder folder;
    const std::string rule_name = "60-orvantix-vpn-autostart-3999998.rules";
    const std::string report =
        run_in_namespace({as_pkexec_runs(folder.rule_program(), {"enable"})}, folder, [&] {
            ::umask(077);
            std::ofstream(std::string(kRules) + "/." + rule_name + ".tmp") << "polkit.addRule(";
        });
    EXPECT_EQ(report, "status 0\n" + rule_name + " 0644 0:0\n" +
                          elevate::autostart_rule(folder.launcher().string(), kOddName));
}

// Whatever the arguments, the rule changes only for the user behind pkexec, asked from that
// user's own process, from a folder and beside a launcher that nobody but root may change; the
// launcher never changes it at all. The same runs pass without the fault (the first case).
TEST(AutostartRuleProgram, RefusesAndLeavesTheRulesAlone) {
    if (!can_run()) {
        GTEST_SKIP() << "needs root for a mount namespace and " << kRules;
    }
    struct Case {
        const char* what;
        std::function<void(LaunchSetup&, const ProgramFolder&)> change;
        int status;
    };
    const auto chown_to_user = [](fs::path (ProgramFolder::*entry)() const) {
        return [entry](LaunchSetup&, const ProgramFolder& f) {
            ASSERT_EQ(::chown((f.*entry)().c_str(), kOddUid, kOddUid), 0);
        };
    };
    const Case cases[] = {
        {"as asked", [](LaunchSetup&, const ProgramFolder&) {}, 0},
        {"no PKEXEC_UID", [](LaunchSetup& s, const ProgramFolder&) { s.own_env.clear(); }, 127},
        {"PKEXEC_UID=0", [](LaunchSetup& s, const ProgramFolder&) { s.own_env = {"PKEXEC_UID=0"}; },
         127},
        {"parent of another user",
         [](LaunchSetup& s, const ProgramFolder&) { s.parent_uid = s.parent_gid = 65534; }, 127},
        {"the rule program the user's", chown_to_user(&ProgramFolder::rule_program), 127},
        {"the launcher the user's", chown_to_user(&ProgramFolder::launcher), 127},
        {"no launcher", [](LaunchSetup&, const ProgramFolder& f) { fs::remove(f.launcher()); },
         127},
        {"the folder writable by others",
         [](LaunchSetup&, const ProgramFolder& f) {
             ASSERT_EQ(::chmod(f.path().c_str(), 0757), 0);
         },
         127},
        // The connect action's program, which a kept password or the rule itself lets run.
        {"the launcher asked for the rule",
         [](LaunchSetup& s, const ProgramFolder& f) {
             s.argv = {f.launcher().string(), "--autostart-rule", "enable"};
         },
         127},
        {"the launcher asked for the rule later on",
         [](LaunchSetup& s, const ProgramFolder& f) {
             s.argv = {f.launcher().string(), "--minimized", "--autostart-rule", "enable"};
         },
         127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFolder folder;
        LaunchSetup run = as_pkexec_runs(folder.rule_program(), {"enable"});
        c.change(run, folder);
        const std::string report = run_in_namespace({run}, folder);
        EXPECT_TRUE(report.starts_with("status " + std::to_string(c.status) + "\n")) << report;
        EXPECT_EQ(report.find(".rules") != std::string::npos, c.status == 0) << report;
    }
}

}  // namespace
}  // namespace orvantix::testing
