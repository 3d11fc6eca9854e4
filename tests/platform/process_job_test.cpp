#include "platform/process_job.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "base/errors.h"
#include "process_watch.h"

namespace orvantix::platform {
namespace {

using namespace std::chrono_literals;

// A child that runs `script` (one of testing::kFamilies) and the pid its descendant printed.
ChildProcess family(const char* script, std::string& grandchild_pid) {
    ChildProcess child = ChildProcess::spawn({"/bin/sh", {"-c", script}, {}});
    UniqueFd output = child.take_output();
    grandchild_pid = testing::read_line(output.get(), 5s);
    return child;
}

// Whatever group or session a descendant moved to, it is gone by the time the child's end is
// reported.
TEST(ProcessJob, CloseEndsChildAndGrandchild) {
    for (const auto& f : testing::kFamilies) {
        SCOPED_TRACE(f.what);
        ProcessJob job;
        std::string grandchild_pid;
        ChildProcess child = family(f.script, grandchild_pid);
        job.assign(child);
        UniqueFd grandchild = testing::watch(std::stoi(grandchild_pid));
        ASSERT_TRUE(grandchild);
        EXPECT_TRUE(child.running());
        job.close();
        EXPECT_EQ(child.wait(5000ms), -SIGKILL);
        EXPECT_TRUE(testing::ends_within(grandchild, 0ms));
        job.close();
        testing::kill_watched(grandchild);
    }
}

TEST(ProcessJob, HoldsItsChildrenAfterTheirObjectsAreGone) {
    ProcessJob job;
    UniqueFd watched;
    {
        ChildProcess child = ChildProcess::spawn({"/bin/sleep", {"60"}, {}});
        job.assign(child);
        watched = testing::watch(child.pid());
    }
    EXPECT_FALSE(testing::ends_within(watched, 200ms));
    job.close();
    EXPECT_TRUE(testing::ends_within(watched, 5s));
}

TEST(ProcessJob, RefusesAnEmptyProcess) {
    ProcessJob job;
    ChildProcess none;
    EXPECT_THROW(job.assign(none), OsError);
    EXPECT_FALSE(none.running());
    EXPECT_EQ(none.wait(), std::nullopt);
}

// The client's process is killed outright: its children and their children still end. The
// "client" is a forked copy of this test that starts a family in a job, reports the pids and
// waits to be killed.
TEST(ProcessJob, ChildrenEndWhenTheClientIsKilled) {
    for (const auto& f : testing::kFamilies) {
        SCOPED_TRACE(f.what);
        const auto [client, line] = testing::fork_holder([&f] {
            auto* job = new ProcessJob;
            std::string grandchild_pid;
            auto* child = new ChildProcess(family(f.script, grandchild_pid));
            job->assign(*child);
            return std::to_string(child->pid()) + " " + grandchild_pid;
        });
        ASSERT_GT(client, 0);
        UniqueFd client_fd = testing::watch(client);
        const auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        UniqueFd child = testing::watch(std::stoi(line.substr(0, space)));
        UniqueFd grandchild = testing::watch(std::stoi(line.substr(space + 1)));
        ASSERT_TRUE(child && grandchild);
        EXPECT_FALSE(testing::ends_within(child, 100ms));

        testing::kill_watched(client_fd);
        ASSERT_EQ(::waitpid(client, nullptr, 0), client);
        EXPECT_TRUE(testing::ends_within(child, 5s));
        EXPECT_TRUE(testing::ends_within(grandchild, 5s));
        testing::kill_watched(child);
        testing::kill_watched(grandchild);
    }
}

}  // namespace
}  // namespace orvantix::platform
