#include "platform/elevation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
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

// The launcher gets this run's arguments as separate arguments, this process's environment with
// the given variables, and descriptor 3 open.
TEST(RelaunchElevated, StartsTheLauncherWithAnArgumentVector) {
    testing::TempDir dir;
    const auto record = dir.path() / "argv";
    const auto launcher = dir.path() / kLauncherFile;
    {
        std::ofstream script(launcher);
        script << R"(#!/bin/sh
{ printf '%s\n' "$0" "$@"; echo "data=$ORVANTIX_VPN_DATA_DIR"; echo "display=$DISPLAY"
  if : >&3; then echo fd3; fi; } 2>/dev/null >)"
               << record.string() << "\n";
    }
    ::chmod(launcher.c_str(), 0755);
    testing::ScopedEnv display("DISPLAY", ":7");
    testing::ScopedEnv data("ORVANTIX_VPN_DATA_DIR", "/replaced");

    // The launcher holds descriptor 3 until it ends, so the record is complete once it answers.
    ASSERT_TRUE(relaunch_elevated(launcher, {{"ORVANTIX_VPN_DATA_DIR", "/home/u/data dir"}}));
    std::string expected = launcher.string() + "\n";
    for (const auto& arg : program_arguments()) {
        expected += arg + "\n";
    }
    expected += "data=/home/u/data dir\ndisplay=:7\nfd3\n";
    EXPECT_EQ(read_file(record), expected);
}

// A launcher that asks for consent through a named pipe, as its pkexec asks the user: "yes" runs
// the program (it lets go of descriptor 3 and goes on until the test releases it), "no" ends with
// 127 (not authorised), "dismiss" with 126, "yes-fails" runs it and the program cannot start.
class ConsentLauncher {
  public:
    ConsentLauncher() {
        ::mkfifo(prompt_.c_str(), 0600);
        ::mkfifo(release_.c_str(), 0600);
        std::ofstream script(path());
        script << "#!/bin/sh\n"
               << "read answer < " << prompt_.string() << "\n"
               << "case $answer in\n"
               << "  yes) exec 3>&-; read x < " << release_.string() << "; exit 0 ;;\n"
               << "  yes-fails) exec 3>&-; exit 127 ;;\n"
               << "  dismiss) exit 126 ;;\n"
               << "  *) exit 127 ;;\n"
               << "esac\n";
        script.close();
        ::chmod(path().c_str(), 0755);
    }
    std::filesystem::path path() const { return dir_.path() / kLauncherFile; }

    // The pipe the launcher reads its answer from.
    const std::filesystem::path& prompt() const { return prompt_; }
    // Lets a program that runs end.
    void release() const { std::ofstream(release_) << "\n"; }

  private:
    testing::TempDir dir_;
    std::filesystem::path prompt_ = dir_.path() / "prompt";
    std::filesystem::path release_ = dir_.path() / "release";
};

TEST(RelaunchElevated, AnswersOnlyOnceTheUserHasAnswered) {
    struct Case {
        const char* answer;
        bool ran;
        // A program that goes on running is waited for this long; a launcher that ends is
        // judged as soon as it has ended.
        std::chrono::milliseconds grace;
    };
    for (const Case c : {Case{"yes", true, 100ms}, Case{"no", false, 10s},
                         Case{"dismiss", false, 10s}, Case{"yes-fails", false, 10s}}) {
        SCOPED_TRACE(c.answer);
        ConsentLauncher launcher;
        auto result = std::async(std::launch::async,
                                 [&] { return relaunch_elevated(launcher.path(), {}, c.grace); });
        {
            // Opens once the launcher waits for its answer: the call must still be waiting.
            std::ofstream prompt(launcher.prompt());
            EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
            prompt << c.answer << "\n";
        }
        EXPECT_EQ(result.get(), c.ran);
        if (std::string(c.answer) == "yes") {
            launcher.release();
        }
    }
}

// What a launcher with the given shell `body` does to the caller: the answer, the refusal it
// passes back, the launcher's own reason, and what reached the caller's standard error. Run in a
// child of its own whose standard error is a file.
struct Relayed {
    bool ran = false;
    std::string refusal;
    std::string launcher_reason;
    std::string errors;
};
Relayed relay_through(const std::string& body) {
    testing::TempDir dir;
    const auto launcher = dir.path() / kLauncherFile;
    std::ofstream(launcher) << "#!/bin/sh\n" << body << "\n";
    ::chmod(launcher.c_str(), 0755);
    const auto errors = dir.path() / "errors";
    const auto answer = dir.path() / "answer";
    const auto own = dir.path() / "own";
    const int code = in_child([&] {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
            return 1;
        }
        std::string refusal = "unchanged";
        std::string launcher_reason = "unchanged";
        const bool ran = relaunch_elevated(launcher, {}, 100ms, &refusal, &launcher_reason);
        std::ofstream(answer) << (ran ? "1" : "0") << refusal;
        std::ofstream(own) << launcher_reason;
        return 0;
    });
    EXPECT_EQ(code, 0);
    const std::string text = read_file(answer);
    return {text.starts_with("1"), text.substr(1), read_file(own), read_file(errors)};
}

// The reason for a refusal comes back as one bounded line of text: the launcher's own, else the
// last that it or pkexec wrote, else how it ended; all it writes still reaches the caller's
// standard error. Only the launcher's own line counts as its reason: pkexec ends a dismissed
// prompt as a refused one, 126 or 127, with or without words.
TEST(RelaunchElevated, PassesTheRefusalBack) {
    const std::string own = "папку /x может изменить не только root";
    const std::string reason = "orvantix-vpn-elevate: " + own;
    std::string long_reason = "orvantix-vpn-elevate: x";
    for (int i = 0; i < 1000; ++i) {
        long_reason += "я";
    }
    struct Case {
        const char* what;
        std::string body;
        bool ran;
        std::string refusal;
        std::string launcher_reason;
    };
    std::string many_lines = "line-68";
    for (int i = 69; i <= 100; ++i) {
        many_lines += "; line-" + std::to_string(i);
    }
    const Case cases[] = {
        {"refused with a reason",
         "echo 'Error executing command as another user: Not authorized' >&2\n"
         "echo '" +
             reason + "' >&2\necho 'orvantix-vpn-elevate: second' >&2\nexit 127",
         false, reason, own},
        {"refused by pkexec",
         "printf 'Error executing command as another user: Not authorized\\n\\n"
         "This incident has been reported.\\n' >&2; exit 127",
         false,
         "Error executing command as another user: Not authorized; This incident has been "
         "reported.",
         ""},
        {"dismissed, as pkexec says",
         "echo 'Error executing command as another user: Request dismissed' >&2; exit 126", false,
         "Error executing command as another user: Request dismissed", ""},
        // Cancel with some agents: "not authorised", without a word.
        {"dismissed without a word, 127", "exit 127", false,
         "программа запуска завершилась с кодом 127", ""},
        {"dismissed without a word, 126", "exit 126", false,
         "программа запуска завершилась с кодом 126", ""},
        {"the launcher named, not by itself",
         "echo 'Cannot run program /opt/o/orvantix-vpn-elevate: No such file' >&2; exit 127", false,
         "Cannot run program /opt/o/orvantix-vpn-elevate: No such file", ""},
        {"as many last lines as fit", "for i in $(seq 100); do echo line-$i >&2; done; exit 126",
         false, many_lines, ""},
        {"killed", "kill -9 $$", false, "программа запуска завершилась по сигналу 9", ""},
        // 300 bytes would split the last character.
        {"a long reason", "printf '%s\\n' '" + long_reason + "' >&2; exit 127", false,
         long_reason.substr(0, 299), long_reason.substr(22, 299 - 22)},
        {"control characters", "printf 'orvantix-vpn-elevate: a\\033[31mb\\rc\\n' >&2; exit 127",
         false, "orvantix-vpn-elevate: a [31mb c", "a [31mb c"},
        // A flood neither blocks nor fills the answer: a line cut off at the front of what is
        // kept does not count.
        {"a flood first",
         "head -c 1000000 /dev/zero | tr '\\0' z >&2; echo >&2\n"
         "echo 'orvantix-vpn-elevate: late' >&2; exit 127",
         false, "orvantix-vpn-elevate: late", "late"},
        {"ran", "exec 3>&-; echo 'orvantix-vpn-elevate: note' >&2; exit 0", true, "unchanged", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Relayed relayed = relay_through(c.body);
        EXPECT_EQ(relayed.ran, c.ran);
        EXPECT_EQ(relayed.refusal, c.refusal);
        EXPECT_EQ(relayed.launcher_reason, c.launcher_reason);
        if (std::string_view(c.what) == "refused with a reason") {
            EXPECT_EQ(relayed.errors, "Error executing command as another user: Not authorized\n" +
                                          reason + "\norvantix-vpn-elevate: second\n");
        }
        if (std::string_view(c.what) == "a flood first") {
            EXPECT_EQ(relayed.errors.size(), 1000000u + 1 + 27);
        }
    }
}

// As from a copy that was never installed: the refusal says which launcher and why.
TEST(RelaunchElevated, FalseWithTheReasonWhenTheLauncherCannotStart) {
    testing::TempDir dir;
    const auto missing = dir.path() / "missing";
    struct Case {
        std::filesystem::path launcher;
        std::string refusal;
    };
    const Case cases[] = {
        {missing, "нет программы запуска " + missing.string() + ": No such file or directory"},
        // A folder passes the check for execute rights, then exec refuses it.
        {dir.path(), "не удалось запустить " + dir.path().string() + ": EACCES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launcher);
        std::string refusal;
        EXPECT_FALSE(relaunch_elevated(c.launcher, {}, kElevationGrace, &refusal));
        EXPECT_EQ(refusal, c.refusal);
    }
}

}  // namespace
}  // namespace orvantix::platform
