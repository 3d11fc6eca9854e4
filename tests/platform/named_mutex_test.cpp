#include "platform/named_mutex.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_watch.h"
#include "support/temp_dir.h"

namespace orvantix::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "Local\\Test.Mutex.1";

class NamedMutexTest : public ::testing::Test {
  protected:
    testing::TempDir session_;
    testing::ScopedEnv env_{"XDG_RUNTIME_DIR", session_.path().string()};
};

// The name lives while any handle is open, also the handle of an opener that found it taken.
TEST_F(NamedMutexTest, NameLivesWhileAnyHandleIsOpen) {
    NamedMutex a = open_named_mutex(kName);
    ASSERT_TRUE(a.handle.valid());
    EXPECT_FALSE(a.already_exists);
    NamedMutex b = open_named_mutex(kName);
    ASSERT_TRUE(b.handle.valid());
    EXPECT_TRUE(b.already_exists);
    a.handle.reset();
    NamedMutex c = open_named_mutex(kName);
    EXPECT_TRUE(c.already_exists);
    b.handle.reset();
    c.handle.reset();
    NamedMutex d = open_named_mutex(kName);
    EXPECT_TRUE(d.handle.valid());
    EXPECT_FALSE(d.already_exists);
    EXPECT_FALSE(open_named_mutex("Local\\Other.Name").already_exists);
    EXPECT_TRUE(std::filesystem::exists(session_.path() / "Test.Mutex.1.lock"));
}

// A holder in another process; the name is free again once that process is killed.
TEST_F(NamedMutexTest, FreedWhenTheHolderDies) {
    const auto [holder, result] = testing::fork_holder([] {
        auto* m = new NamedMutex(open_named_mutex(kName));
        return std::string(m->handle.valid() && !m->already_exists ? "A" : "N");
    });
    ASSERT_GT(holder, 0);
    platform::UniqueFd holder_fd = testing::watch(holder);
    EXPECT_EQ(result, "A");
    EXPECT_TRUE(open_named_mutex(kName).already_exists);
    testing::kill_watched(holder_fd);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    NamedMutex after = open_named_mutex(kName);
    EXPECT_TRUE(after.handle.valid());
    EXPECT_FALSE(after.already_exists);
}

TEST_F(NamedMutexTest, FailuresGiveNoHandle) {
    for (const char* name : {"Local\\", "Local\\a/b", "a\\b", ".."}) {
        EXPECT_FALSE(open_named_mutex(name).handle.valid()) << name;
    }
    testing::ScopedEnv gone("XDG_RUNTIME_DIR", (session_.path() / "missing").string());
    EXPECT_FALSE(open_named_mutex(kName).handle.valid());
}

}  // namespace
}  // namespace orvantix::platform
