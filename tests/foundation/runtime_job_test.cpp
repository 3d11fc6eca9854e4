#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "foundation/runtime_support.h"
#include "platform/process_watch.h"
#include "support/temp_dir.h"

namespace orvantix::runtime_support {
namespace {

using namespace std::chrono_literals;

platform::ChildProcess sleeper() {
    return platform::ChildProcess::spawn({"/bin/sleep", {"60"}, {}});
}

TEST(WindowsJob, CloseEndsItsProcessesOnce) {
    WindowsJob job;
    platform::ChildProcess child = sleeper();
    job.assign(child);
    EXPECT_EQ(child.wait(100ms), std::nullopt);
    job.close();
    EXPECT_EQ(child.wait(5000ms), -SIGKILL);
    job.close();

    // After close, assign does nothing: the process is not tied to the closed job.
    platform::ChildProcess later = sleeper();
    job.assign(later);
    EXPECT_EQ(later.wait(200ms), std::nullopt);
    later.kill();
    EXPECT_EQ(later.wait(5000ms), -SIGKILL);
}

TEST(WindowsJob, RefusalCarriesTheUsersMessage) {
    WindowsJob job;
    platform::ChildProcess none;
    try {
        job.assign(none);
        FAIL();
    } catch (const OsError& e) {
        EXPECT_STREQ(e.what(), "Не удалось закрепить процесс VPN за приложением");
    }
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    testing::TempDir session_;
    testing::ScopedEnv env_{"XDG_RUNTIME_DIR", session_.path().string()};
};

TEST_F(SingleInstanceTest, SecondGuardIsRefusedUntilEveryHandleIsClosed) {
    SingleInstance a;
    EXPECT_TRUE(a.acquired());
    SingleInstance b;
    EXPECT_FALSE(b.acquired());
    EXPECT_EQ(b.failure(), "");  // another holder is no failure
    a.close();
    a.close();
    EXPECT_TRUE(a.acquired());
    SingleInstance c;
    EXPECT_FALSE(c.acquired());
    b.close();
    c.close();
    SingleInstance d;
    EXPECT_TRUE(d.acquired());
    EXPECT_TRUE(std::filesystem::exists(session_.path() / "OrvantixVPN.Client.1.lock"));
}

// Held by another process: refused there; free again once that process is killed.
TEST_F(SingleInstanceTest, FreedWhenTheHolderDies) {
    const auto [holder, result] = testing::fork_holder(
        [] { return std::string((new SingleInstance)->acquired() ? "A" : "N"); });
    ASSERT_GT(holder, 0);
    EXPECT_EQ(result, "A");
    EXPECT_FALSE(SingleInstance().acquired());
    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    EXPECT_TRUE(SingleInstance().acquired());
}

// A copy of the elevated restart gets the guard once the copy that asked for it has ended.
TEST_F(SingleInstanceTest, RestartedCopyWaitsForTheGuard) {
    const auto [holder, result] = testing::fork_holder(
        [] { return std::string((new SingleInstance)->acquired() ? "A" : "N"); });
    ASSERT_GT(holder, 0);
    ASSERT_EQ(result, "A");
    platform::UniqueFd holder_fd = testing::watch(holder);

    // Held throughout: the last try's guard, not acquired, once the wait has passed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_single_instance(300ms).acquired());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    auto waiting = std::async(std::launch::async, [] { return wait_for_single_instance(60s); });
    // It cannot succeed while the holder lives.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    testing::kill_watched(holder_fd);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    EXPECT_TRUE(waiting.get().acquired());

    // A free guard at the first try, also without any time to wait.
    EXPECT_TRUE(wait_for_single_instance(0ms).acquired());
}

TEST(SingleInstance, RestartIsToldThroughTheEnvironment) {
    for (const auto& [value, restarted] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"1", true}, {"0", false}, {"", false}}) {
        testing::ScopedEnv env(kRestartedEnv, value);
        EXPECT_EQ(started_by_restart(), restarted) << value.value_or("unset");
    }
}

// Not acquired, so no second copy starts, but with the reason rather than taken for a holder.
TEST(SingleInstance, UnusableSessionFolderIsNotAcquiredAndSaysWhy) {
    testing::TempDir tmp;
    const std::string missing = (tmp.path() / "missing").string();
    testing::ScopedEnv env("XDG_RUNTIME_DIR", missing);
    const SingleInstance guard;
    EXPECT_FALSE(guard.acquired());
    EXPECT_NE(guard.failure().find(missing), std::string::npos) << guard.failure();
    EXPECT_FALSE(wait_for_single_instance(0ms).failure().empty());
}

}  // namespace
}  // namespace orvantix::runtime_support
