// The one reader of the client's own files: whatever stands in a file's place, it answers at
// once, takes no more than the bound, leaves the thing as it was and tells each refusal once.
#include "platform/own_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/refusal_capture.h"
#include "support/temp_dir.h"

// A race harness for the moment between the reader's look at a file and its open: these stand
// in for the C library's stat and lstat in this program, so that the reader's own look at the
// armed path is followed, every time, by the swap the test asks for.
namespace swap_harness {

std::atomic<bool> armed{false};
std::mutex mu;
std::string path;            // under mu
std::function<void()> swap;  // under mu

using StatFn = int (*)(const char*, struct stat*);

int looked(const char* name, const char* file, struct stat* st) {
    const auto real = reinterpret_cast<StatFn>(::dlsym(RTLD_NEXT, name));
    const int result = real(file, st);
    if (armed.load()) {
        std::function<void()> now;
        {
            std::lock_guard lock(mu);
            if (armed.load() && path == file) {
                now = std::move(swap);
                armed.store(false);
            }
        }
        if (now) {
            const int saved = errno;
            now();
            errno = saved;
        }
    }
    return result;
}

}  // namespace swap_harness

extern "C" int stat(const char* __restrict file, struct stat* __restrict st) noexcept {
    return swap_harness::looked("stat", file, st);
}
extern "C" int lstat(const char* __restrict file, struct stat* __restrict st) noexcept {
    return swap_harness::looked("lstat", file, st);
}

namespace orvantix::platform {
namespace {

namespace fs = std::filesystem;
using Status = OwnFile::Status;

constexpr std::size_t kBound = 1000;

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Links links;
    Status status;
    const char* reason;  // a part of the reason told; empty: nothing told
};

TEST(OwnFileTest, AnswersAtOnceForWhateverStandsInTheFilesPlace) {
    const std::vector<Case> cases = {
        {"regular", [](const fs::path& p) { write(p, "abc"); }, Links::kFollow, Status::kRead, ""},
        {"at the bound", [](const fs::path& p) { write(p, std::string(kBound, 'x')); },
         Links::kFollow, Status::kRead, ""},
        {"empty", [](const fs::path& p) { write(p, ""); }, Links::kFollow, Status::kRead, ""},
        {"missing", [](const fs::path&) {}, Links::kFollow, Status::kMissing, ""},
        {"over the bound", [](const fs::path& p) { write(p, std::string(kBound + 1, 'x')); },
         Links::kFollow, Status::kRefused, "больше предела в 1000 байт"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Links::kFollow,
         Status::kRefused, "именованный канал"},
        {"FIFO, links refused", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         Links::kRefuse, Status::kRefused, "именованный канал"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         Links::kFollow, Status::kRefused, "символьное устройство"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, Links::kFollow,
         Status::kRefused, "каталог"},
        {"link to a regular file, links refused",
         [](const fs::path& p) {
             write(p.string() + ".target", "abc");
             fs::create_symlink(p.string() + ".target", p);
         },
         Links::kRefuse, Status::kRefused, "символьная ссылка"},
        {"link to a regular file, followed",
         [](const fs::path& p) {
             write(p.string() + ".target", "abc");
             fs::create_symlink(p.string() + ".target", p);
         },
         Links::kFollow, Status::kRead, ""},
        {"link to /dev/zero, links refused",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, Links::kRefuse,
         Status::kRefused, "символьная ссылка"},
        {"no read permission",
         [](const fs::path& p) {
             write(p, "abc");
             fs::permissions(p, fs::perms::none);
         },
         Links::kFollow, Status::kFailed, "нет прав на чтение"},
        {"no search permission on its folder",
         [](const fs::path& p) {
             fs::create_directory(p.string() + ".folder");
             write(p.string() + ".folder/file", "abc");
             fs::permissions(p.string() + ".folder", fs::perms::none);
             fs::create_symlink(p.string() + ".folder/file", p);
         },
         Links::kFollow, Status::kFailed, "нет прав на чтение"},
    };
    testing::TempDir dir;
    testing::RefusalCapture log;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / ("file" + std::to_string(n++));
        c.make(path);
        struct stat before {};
        const bool existed = ::lstat(path.c_str(), &before) == 0;

        const auto start = std::chrono::steady_clock::now();
        OwnFile file;
        // As the client's user, whom a file's mode binds.
        ASSERT_TRUE(
            testing::without_file_override([&] { file = read_own_file(path, kBound, c.links); }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

        EXPECT_EQ(file.status, c.status);
        EXPECT_EQ(file.bytes, c.status == Status::kRead ? testing::read_file(path) : "");
        const auto told = log.take();
        if (c.reason[0] == '\0') {
            EXPECT_TRUE(told.empty());
        } else {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].first, path.string());
            EXPECT_NE(told[0].second.find(c.reason), std::string::npos) << told[0].second;
            EXPECT_EQ(file.reason, told[0].second);
        }
        struct stat after {};
        EXPECT_EQ(::lstat(path.c_str(), &after) == 0, existed);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // A folder closed to its owner could not be cleared away without root.
        std::error_code ec;
        fs::permissions(path.string() + ".folder", fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

// A file read at every call (settings, the token) is told once per refusal or failure, and
// again once it has been read, or gone, in between.
TEST(OwnFileTest, TellsARefusalOnceUntilTheFileChanges) {
    testing::TempDir dir;
    testing::RefusalCapture log;
    const fs::path path = dir.path() / "settings.json";
    const auto read_thrice = [&](Status status) {
        ASSERT_TRUE(testing::without_file_override([&] {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(read_own_file(path, kBound).status, status);
            }
        }));
    };
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    read_thrice(Status::kRefused);
    EXPECT_EQ(log.take().size(), 1u);

    fs::remove(path);
    write(path, std::string(kBound + 1, ' '));
    read_thrice(Status::kRefused);
    EXPECT_EQ(log.take().size(), 1u);  // another reason

    write(path, "{}");
    read_thrice(Status::kRead);
    write(path, std::string(kBound + 1, ' '));
    read_thrice(Status::kRefused);
    EXPECT_EQ(log.take().size(), 1u);  // the same reason as before the read: told again

    fs::permissions(path, fs::perms::none);
    read_thrice(Status::kFailed);
    EXPECT_EQ(log.take().size(), 1u);
    fs::remove(path);
    read_thrice(Status::kMissing);
    write(path, "{}");
    fs::permissions(path, fs::perms::none);
    read_thrice(Status::kFailed);
    EXPECT_EQ(log.take().size(), 1u);  // gone in between: told again
}

// A FIFO is never opened, not even without blocking: a writer waiting on it would take the open
// as a reader. The FIFO's own watch sees every open.
TEST(OwnFileTest, AFifoIsNeverOpened) {
    testing::TempDir dir;
    testing::RefusalCapture log;
    const fs::path fifo = dir.path() / "session.token";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir.path() / "link";
    fs::create_symlink(fifo, link);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    char events[4096];

    EXPECT_EQ(read_own_file(fifo, kBound, Links::kFollow).status, Status::kRefused);
    EXPECT_EQ(read_own_file(fifo, kBound, Links::kRefuse).status, Status::kRefused);
    EXPECT_EQ(read_own_file(link, kBound, Links::kFollow).status, Status::kRefused);
    // An open is queued on the watch before it returns.
    EXPECT_LT(::read(watch, events, sizeof events), 0);
    EXPECT_EQ(errno, EAGAIN);

    const int opened = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ::close(opened);
    EXPECT_GT(::read(watch, events, sizeof events), 0);  // the watch would have seen it
    ::close(watch);
}

// A file that holds more than its status says (it grew after the look, or it is made as it is
// read, as /proc's are) is refused over the bound, never taken cut at the bound.
TEST(OwnFileTest, AFileLongerThanItsStatusSaysIsRefusedNotCut) {
    testing::RefusalCapture log;
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/maps", &st), 0);
    ASSERT_EQ(st.st_size, 0);

    const OwnFile small = read_own_file("/proc/self/maps", 64);
    EXPECT_EQ(small.status, Status::kRefused);
    EXPECT_EQ(small.error, EFBIG);
    EXPECT_EQ(small.bytes, "");

    const OwnFile whole = read_own_file("/proc/self/maps", 64u << 20);
    ASSERT_TRUE(whole.read());
    EXPECT_GT(whole.bytes.size(), 64u);
    EXPECT_EQ(whole.bytes.back(), '\n');
}

// Whatever is swapped into the file's place between the reader's look and its open is refused
// by what the open gives, promptly, and told.
TEST(OwnFileTest, ASwapBetweenTheLookAndTheOpenIsRefused) {
    struct Swap {
        const char* name;
        void (*make)(const fs::path& in_place);  // what is renamed over the file
        Links links;
        const char* reason;
    };
    const Swap swaps[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Links::kFollow,
         "именованный канал"},
        {"FIFO, links refused", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         Links::kRefuse, "именованный канал"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         Links::kFollow, "символьное устройство"},
        {"link to a regular file, links refused",
         [](const fs::path& p) {
             write(p.string() + ".target", "abc");
             fs::create_symlink(p.string() + ".target", p);
         },
         Links::kRefuse, "символьная ссылка"},
    };
    testing::TempDir dir;
    testing::RefusalCapture log;
    int n = 0;
    for (const Swap& c : swaps) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / ("file" + std::to_string(n));
        const fs::path swapped_in = dir.path() / ("swap" + std::to_string(n++));
        write(path, "abc");
        c.make(swapped_in);
        {
            std::lock_guard lock(swap_harness::mu);
            swap_harness::path = path.string();
            swap_harness::swap = [&] { fs::rename(swapped_in, path); };
            swap_harness::armed.store(true);
        }
        auto reading =
            std::async(std::launch::async, [&] { return read_own_file(path, kBound, c.links); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A FIFO opened for reading waits for a writer: this one lets it go.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ADD_FAILURE() << "the read waited on what was swapped in";
            if (writer >= 0) {
                ::close(writer);
            }
        }
        const OwnFile file = reading.get();
        EXPECT_FALSE(swap_harness::armed.load());  // the swap came between the look and the open
        EXPECT_EQ(file.status, Status::kRefused);
        EXPECT_NE(file.reason.find(c.reason), std::string::npos) << file.reason;
        const auto told = log.take();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, path.string());
    }
}

// The page's calls read the settings and the token on threads of their own, all at once.
TEST(OwnFileTest, ThreadsReadingOneRefusedFileTellItOnce) {
    testing::TempDir dir;
    testing::RefusalCapture log;
    const fs::path fifo = dir.path() / "session.token";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path good = dir.path() / "settings.json";
    write(good, "{}");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(read_own_file(fifo, kBound, Links::kRefuse).status, Status::kRefused);
                EXPECT_EQ(read_own_file(good, kBound).bytes, "{}");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(log.take().size(), 1u);
}

}  // namespace
}  // namespace orvantix::platform
