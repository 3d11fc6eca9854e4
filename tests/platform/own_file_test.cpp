// The one reader of the client's own files: whatever stands in a file's place, it answers at
// once, takes no more than the bound, leaves the thing as it was and tells each refusal once.
#include "platform/own_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/refusal_capture.h"
#include "support/temp_dir.h"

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
        const OwnFile file = read_own_file(path, kBound, c.links);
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
    }
}

// A file read at every call (settings, the token) is told once per refusal, and again once it
// has been read in between.
TEST(OwnFileTest, TellsARefusalOnceUntilTheFileChanges) {
    testing::TempDir dir;
    testing::RefusalCapture log;
    const fs::path path = dir.path() / "settings.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_own_file(path, kBound).status, Status::kRefused);
    }
    EXPECT_EQ(log.take().size(), 1u);

    fs::remove(path);
    write(path, std::string(kBound + 1, ' '));
    EXPECT_EQ(read_own_file(path, kBound).status, Status::kRefused);
    EXPECT_EQ(read_own_file(path, kBound).status, Status::kRefused);
    EXPECT_EQ(log.take().size(), 1u);  // another reason

    write(path, "{}");
    EXPECT_TRUE(read_own_file(path, kBound).read());
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(read_own_file(path, kBound).status, Status::kRefused);
    EXPECT_EQ(log.take().size(), 1u);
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
