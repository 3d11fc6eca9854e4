#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "process_watch.h"
#include "support/temp_dir.h"

namespace orvantix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_until_eof;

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
        const NamedMutex m = open_named_mutex(name);
        EXPECT_FALSE(m.handle.valid()) << name;
        EXPECT_FALSE(m.error.empty()) << name;
    }
}

// What a failed open reports: the file, the session folder, the step and the system's reason.
std::string failure(const fs::path& dir, const char* step, int code) {
    return "файл Test.Mutex.1.lock в папке сеанса " + dir.string() + " " + step + ": " +
           std::strerror(code);
}

// A session folder the lock file cannot be made or opened in is a failure with its reason,
// never another holder.
TEST_F(NamedMutexTest, AnUnusableSessionFolderIsAFailureThatSaysWhy) {
    const fs::path file = session_.path() / "a-file";
    std::ofstream(file) << "x";
    const fs::path linked = session_.path() / "linked";
    fs::create_directory(linked);
    fs::create_symlink(file, linked / "Test.Mutex.1.lock");
    const struct {
        const char* what;
        fs::path folder;
        std::string error;
    } cases[] = {
        {"missing", session_.path() / "missing",
         failure(session_.path() / "missing", "не создаётся", ENOENT)},
        {"a file in its place", file, failure(file, "не создаётся", ENOTDIR)},
        {"a link in the lock file's place", linked, failure(linked, "не открывается", ELOOP)},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env("XDG_RUNTIME_DIR", c.folder.string());
        const NamedMutex m = open_named_mutex(kName);
        EXPECT_FALSE(m.handle.valid()) << c.what;
        EXPECT_FALSE(m.already_exists) << c.what;
        EXPECT_EQ(m.error, c.error) << c.what;
    }
}

// Runs `body` in a forked child with a private mount namespace; the text it returns, or why the
// namespace could not be made ("no namespace: ...").
std::string in_private_mounts(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) {
        return "no namespace: pipe";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string text;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            text = std::string("no namespace: ") + std::strerror(errno);
        } else {
            try {
                text = body();
            } catch (const std::exception& e) {
                text = std::string("failed: ") + e.what();
            }
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text = pid > 0 ? read_until_eof(out[0], 30s) : "no namespace: fork";
    ::close(out[0]);
    if (pid > 0) {
        ::waitpid(pid, nullptr, 0);
    }
    return text;
}

// The state a runtime folder on a real file system can be in: out of inodes, read-only, or full
// with the lock files made earlier, which opens as usual.
TEST_F(NamedMutexTest, AFullOrReadOnlySessionFolderIsAFailureThatSaysWhy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    const fs::path no_inode = session_.path() / "no-inode";
    const fs::path read_only = session_.path() / "read-only";
    const fs::path filled = session_.path() / "filled";
    for (const fs::path& dir : {no_inode, read_only, filled}) {
        fs::create_directory(dir);
    }
    const std::string report = in_private_mounts([&] {
        // The root folder takes a tmpfs's first inode; the lock files take the other two.
        if (::mount("tmpfs", no_inode.c_str(), "tmpfs", 0, "nr_inodes=1,size=64k") != 0 ||
            ::mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0 ||
            ::mount("tmpfs", filled.c_str(), "tmpfs", 0, "nr_inodes=3,size=64k") != 0) {
            return std::string("no namespace: tmpfs: ") + std::strerror(errno);
        }
        std::string out;
        for (const fs::path& dir : {no_inode, read_only, filled}) {
            testing::ScopedEnv env("XDG_RUNTIME_DIR", dir.string());
            if (dir == filled) {
                open_named_mutex(kName);  // makes both files, then lets go of them
                const fs::path more = dir / "more";
                if (::open(more.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) >= 0 ||
                    errno != ENOSPC)
                    return std::string("failed: the folder is not full");
            }
            const NamedMutex m = open_named_mutex(kName);
            out += std::to_string(m.handle.valid()) + std::to_string(m.already_exists) + " " +
                   m.error + "\n";
        }
        return out;
    });
    if (report.starts_with("no namespace:")) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, "00 " + failure(no_inode, "не создаётся", ENOSPC) + "\n" + "00 " +
                          failure(read_only, "не создаётся", EROFS) + "\n" + "10 \n");
}

}  // namespace
}  // namespace orvantix::platform
