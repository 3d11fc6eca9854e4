// The launcher as the user starts it, with the identity probe standing in for pkexec: what the
// elevator gets, the prompt descriptor, and the exit status passed on.
#include "elevate/through_pkexec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch_harness.h"
#include "platform/file_io.h"
#include "support/temp_dir.h"

namespace orvantix::elevate {
namespace {

using testing::parse_report;

struct ElevatorRun {
    int status = -1;     // what run_through_elevator returned
    std::string output;  // the elevator's report
    bool watch_closed_while_elevator_ran = false;
};

// A pipe whose ends lie above the descriptors the child arranges (3 and 5).
void high_pipe(int fds[2]) {
    int low[2];
    ASSERT_EQ(::pipe(low), 0);
    for (int i = 0; i < 2; ++i) {
        fds[i] = ::fcntl(low[i], F_DUPFD_CLOEXEC, 10);
        ::close(low[i]);
    }
}

// Runs run_through_elevator in a child standing in for the launcher: its descriptor 3 is the
// write end of a watch pipe (when `watched`), descriptor 5 one more open file, and the elevator
// holds until the watch pipe is seen closed, as a prompt that is over.
ElevatorRun run_elevator(bool watched, const char* exit_code, const char* signal = nullptr) {
    testing::ScopedEnv hold("PROBE_HOLD", "1");
    testing::ScopedEnv code("PROBE_EXIT", exit_code);
    testing::ScopedEnv sig("PROBE_SIGNAL",
                           signal ? std::optional<std::string>(signal) : std::nullopt);
    int out[2], watch[2], input[2];
    high_pipe(out);
    high_pipe(watch);
    high_pipe(input);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(input[0], STDIN_FILENO);
        if (watched) {
            ::dup2(watch[1], 3);
            ::fcntl(3, F_SETFD, FD_CLOEXEC);
        } else {
            ::close(3);
        }
        ::close(watch[1]);
        ::dup2(out[1], 5);
        char* args[] = {const_cast<char*>("--minimized"), const_cast<char*>("a b"), nullptr};
        const int status = run_through_elevator("launcher", ORVANTIX_IDENTITY_PROBE, args);
        // The launcher's own copy of descriptor 3 is gone.
        ::_exit(::fcntl(3, F_GETFD) < 0 ? status : 99);
    }
    ::close(out[1]);
    ::close(watch[1]);
    ::close(input[0]);
    ElevatorRun run;
    // The end of the watch pipe comes while the elevator still holds on standard input.
    struct pollfd p = {watch[0], POLLIN, 0};
    char byte;
    run.watch_closed_while_elevator_ran =
        ::poll(&p, 1, 60000) == 1 && ::read(watch[0], &byte, 1) == 0;
    EXPECT_EQ(::write(input[1], "\n", 1), 1);
    ::close(input[1]);
    platform::read_all(out[0], run.output);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::close(out[0]);
    ::close(watch[0]);
    return run;
}

TEST(ThroughElevator, PassesItselfAndItsArgumentsAndOnlyTheWatchDescriptor) {
    const ElevatorRun run = run_elevator(true, "0");
    EXPECT_TRUE(run.watch_closed_while_elevator_ran);
    EXPECT_EQ(run.status, 0);
    auto report = parse_report(run.output);
    EXPECT_EQ(report["arg0"], std::vector<std::string>{ORVANTIX_IDENTITY_PROBE});
    // The launcher's own path comes from /proc/self/exe: here the test binary.
    ASSERT_EQ(report["arg"].size(), 3u);
    EXPECT_EQ(report["arg"][0], std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(report["arg"][1], "--minimized");
    EXPECT_EQ(report["arg"][2], "a b");
    EXPECT_EQ(report["fd"], std::vector<std::string>{"3"});
}

TEST(ThroughElevator, WithoutAWatchDescriptorNoneAboveTwoPasses) {
    const ElevatorRun run = run_elevator(false, "0");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(parse_report(run.output)["fd"].empty());
}

TEST(ThroughElevator, PassesTheElevatorsOutcomeOn) {
    struct Case {
        const char* exit_code;
        const char* signal;
        int status;
    };
    const Case cases[] = {
        {"126", nullptr, 126},  // dismissed
        {"127", nullptr, 127},  // refused
        {"3", nullptr, 3},      // the program's own status
        {"0", "15", 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_elevator(true, c.exit_code, c.signal).status, c.status) << c.exit_code;
    }
}

TEST(ThroughElevator, AMissingElevatorIsNotStarted) {
    const pid_t child = ::fork();
    if (child == 0) {
        char* args[] = {nullptr};
        ::_exit(run_through_elevator("launcher", "/nonexistent/pkexec", args));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
}  // namespace orvantix::elevate
