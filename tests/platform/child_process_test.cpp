#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/errors.h"
#include "process_watch.h"
#include "support/temp_dir.h"

namespace orvantix::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_until_eof;

ChildProcess shell(const std::string& script, std::filesystem::path working_dir = {}) {
    return ChildProcess::spawn({"/bin/sh", {"-c", script}, std::move(working_dir)});
}

TEST(ChildProcess, MergesOutputAndReportsTheExitCode) {
    ChildProcess child = shell("echo out; echo err >&2; exit 3");
    UniqueFd output = child.take_output();
    EXPECT_EQ(read_until_eof(output.get(), 5s), "out\nerr\n");
    EXPECT_EQ(child.wait(5000ms), 3);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.poll(), 3);
    EXPECT_FALSE(child.take_output().valid());
}

// What the child starts with: stdin at its end, the working folder asked for, only descriptors
// 0 to 2, no blocked or ignored signal (the test process ignores SIGPIPE, like the client). The
// shell's descriptors are read once it has said "ready" and only stops itself after: while it
// sets up a pipeline it holds pipes of its own.
TEST(ChildProcess, StartsClean) {
    testing::TempDir dir;
    ChildProcess child = shell(
        "cat; echo \"stdin:$?\"; pwd; grep -E '^Sig(Blk|Ign)' /proc/self/status; echo ready;"
        "kill -STOP $$",
        dir.path());
    UniqueFd output = child.take_output();
    std::string report;
    for (std::string line;
         (line = testing::read_line(output.get(), 5s)) != "ready" && !line.empty();)
        report += line + "\n";
    EXPECT_EQ(report, "stdin:0\n" + dir.path().string() +
                          "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    std::set<int> fds;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));

    child.kill();
    EXPECT_EQ(child.wait(5000ms), -SIGKILL);
}

TEST(ChildProcess, StartFailuresCarryTheSystemError) {
    testing::TempDir dir;
    struct Case {
        std::filesystem::path executable;
        std::filesystem::path working_dir;
        int code;
        std::string named;
    } cases[] = {
        {dir.path() / "missing", {}, ENOENT, (dir.path() / "missing").string()},
        {dir.path(), {}, EACCES, dir.path().string()},
        {"/bin/true", dir.path() / "gone", ENOENT, (dir.path() / "gone").string()},
    };
    for (const auto& c : cases) {
        try {
            ChildProcess::spawn({c.executable, {}, c.working_dir});
            ADD_FAILURE() << c.executable << " started";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

TEST(ChildProcess, TerminateKillAndTimedWait) {
    ChildProcess plain = shell("exec sleep 60");
    EXPECT_EQ(plain.wait(100ms), std::nullopt);
    EXPECT_TRUE(plain.running());
    plain.terminate();
    EXPECT_EQ(plain.wait(5000ms), -SIGTERM);

    // A child that ignores SIGTERM only ends by the kill.
    ChildProcess stubborn = shell("trap '' TERM; echo ready; while :; do sleep 1; done");
    UniqueFd output = stubborn.take_output();
    EXPECT_EQ(testing::read_line(output.get(), 5s), "ready");
    stubborn.terminate();
    EXPECT_EQ(stubborn.wait(300ms), std::nullopt);
    stubborn.kill();
    EXPECT_EQ(stubborn.wait(5000ms), -SIGKILL);
    // Nothing is signalled once the child has ended.
    stubborn.kill();
    stubborn.terminate();
    EXPECT_EQ(stubborn.poll(), -SIGKILL);
}

TEST(ChildProcess, WaitFromAnotherThreadSeesTheEnd) {
    ChildProcess child = shell("exec sleep 60");
    std::optional<int> seen;
    std::thread waiter([&] { seen = child.wait(); });
    std::this_thread::sleep_for(50ms);
    child.kill();
    waiter.join();
    EXPECT_EQ(seen, -SIGKILL);
}

TEST(ChildProcess, DroppedWithoutAJobEndsItsGroup) {
    UniqueFd child_fd;
    UniqueFd grandchild_fd;
    {
        ChildProcess child = shell("sleep 60 & echo $!; wait");
        UniqueFd output = child.take_output();
        grandchild_fd = testing::watch(std::stoi(testing::read_line(output.get(), 5s)));
        child_fd = testing::watch(child.pid());
        ASSERT_TRUE(child_fd && grandchild_fd);
    }
    EXPECT_TRUE(testing::ends_within(child_fd, 5s));
    EXPECT_TRUE(testing::ends_within(grandchild_fd, 5s));
    testing::kill_watched(grandchild_fd);
}

// The child ends on its own (SIGTERM reaches it alone); what it started, wherever that moved,
// is gone by the time its end is reported.
TEST(ChildProcess, EndingByItselfTakesWhatItStartedAlong) {
    for (const auto& f : testing::kFamilies) {
        SCOPED_TRACE(f.what);
        ChildProcess child = shell(f.script);
        UniqueFd output = child.take_output();
        UniqueFd grandchild = testing::watch(std::stoi(testing::read_line(output.get(), 5s)));
        ASSERT_TRUE(grandchild);
        child.terminate();
        EXPECT_EQ(child.wait(5000ms), -SIGTERM);
        EXPECT_TRUE(testing::ends_within(grandchild, 0ms));
        testing::kill_watched(grandchild);
    }
}

// The output of one child reaches its end when that child goes, even while another child
// started after it still runs: no copy of its pipe may leak into the other.
TEST(ChildProcess, PipesDoNotLeakIntoLaterChildren) {
    ChildProcess first = shell("exec sleep 60");
    UniqueFd first_output = first.take_output();
    ChildProcess second = shell("exec sleep 60");
    first.kill();
    ASSERT_EQ(first.wait(5000ms), -SIGKILL);
    struct pollfd p = {first_output.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    char c;
    EXPECT_EQ(::read(first_output.get(), &c, 1), 0);
    EXPECT_TRUE(second.running());
    second.kill();
}

}  // namespace
}  // namespace orvantix::platform
