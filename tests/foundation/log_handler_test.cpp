#include "foundation/log_handler.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "base/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::runtime_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using orvantix::testing::read_file;

TEST(LogFormat, LocalTimeTruncatedMillisecondsLevelMessageTrace) {
    // 2024-03-05 07:08:09.999999 UTC
    const system_clock::time_point t =
        system_clock::time_point(seconds(1709622489)) + microseconds(999999);
    {
        testing::ScopedEnv tz("TZ", "UTC");
        ::tzset();
        EXPECT_EQ(format_record(t, "INFO", "hello %s", ""),
                  "2024-03-05 07:08:09,999 INFO hello %s");
        EXPECT_EQ(format_record(t + milliseconds(1), "ERROR", "failed", "E: x\nmore"),
                  "2024-03-05 07:08:10,000 ERROR failed\nE: x\nmore");
        testing::ScopedEnv east("TZ", "XYZ-3");
        ::tzset();
        EXPECT_EQ(format_record(t + milliseconds(7), "WARNING", "w", ""),
                  "2024-03-05 10:08:10,006 WARNING w");
    }
    ::tzset();
}

TEST(LogFormat, PlaceholdersTakeTheArguments) {
    EXPECT_EQ(fill_placeholders("a %s b %s", {"1", "%s"}), "a 1 b %s");
    EXPECT_EQ(fill_placeholders("100%% %s", {"x"}), "100% x");
    const std::pair<const char*, std::vector<std::string>> unfit[] = {
        {"%s %s", {"1"}},
        {"%s", {"1", "2"}},
        {"%d", {"1"}},
        {"end %", {"1"}},
    };
    for (const auto& [message, args] : unfit) {
        EXPECT_THROW(fill_placeholders(message, args), InvalidValueError) << message;
    }
}

class HandlerTest : public ::testing::Test {
  protected:
    testing::TempDir dir_;
    fs::path file_ = dir_.path() / "client.log";
    fs::path backup(int n) const { return fs::path(file_.string() + "." + std::to_string(n)); }
};

TEST_F(HandlerTest, LineBreaksAreWrittenAsCarriageReturnLineFeed) {
    RotatingFileHandler handler(file_);
    handler.emit("a\nb\r\nc\rd");
    handler.emit("");
    EXPECT_EQ(read_file(file_), "a\r\nb\r\r\nc\rd\r\n\r\n");
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Records of 50 bytes on disk (48 characters and CR LF): the second one reaches the limit of
// 100 and rotates first; with a limit of 101 it does not.
TEST_F(HandlerTest, RotatesWhenTheNextRecordWouldReachTheLimit) {
    const std::string record(48, 'x');
    {
        RotatingFileHandler handler(file_, 101);
        handler.emit(record);
        handler.emit(record);
        EXPECT_EQ(fs::file_size(file_), 100u);
        EXPECT_FALSE(fs::exists(backup(1)));
        handler.emit("y");
        EXPECT_EQ(read_file(file_), "y\r\n");
        EXPECT_EQ(fs::file_size(backup(1)), 100u);
    }
    fs::remove(file_);
    fs::remove(backup(1));
    RotatingFileHandler handler(file_, 100);
    handler.emit(record);
    handler.emit(record);
    EXPECT_EQ(fs::file_size(file_), 50u);
    EXPECT_EQ(fs::file_size(backup(1)), 50u);
}

// Every record is over the limit: each goes whole into a fresh file, the next one rotates it,
// and only four older files are kept.
TEST_F(HandlerTest, KeepsAtMostFiveFiles) {
    RotatingFileHandler handler(file_, 10);
    for (int i = 1; i <= 7; ++i) {
        handler.emit("record number " + std::to_string(i));
    }
    EXPECT_EQ(read_file(file_), "record number 7\r\n");
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(read_file(backup(n)), "record number " + std::to_string(7 - n) + "\r\n");
    }
    EXPECT_FALSE(fs::exists(backup(5)));
}

TEST_F(HandlerTest, RotatesAtTheRealLimit) {
    RotatingFileHandler handler(file_);
    handler.emit(std::string(1999988, 'x'));  // 1999990 bytes on disk
    handler.emit("1234567");                  // 9 more: 1999999
    EXPECT_FALSE(fs::exists(backup(1)));
    handler.emit("");  // 2 more would reach 2000000
    EXPECT_EQ(fs::file_size(backup(1)), 1999999u);
    EXPECT_EQ(read_file(file_), "\r\n");
}

constexpr std::string_view kWhy = "orvantix-vpn: записи журнала идут сюда, а не в файл: ";

size_t count(const std::string& text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A rotation that fails sends the record to standard error, after the reason; once the obstacle
// is gone, the next record rotates and is written, and a later failure is told again.
TEST_F(HandlerTest, FailedRotationSendsTheRecordToStandardErrorAndRecovers) {
    RotatingFileHandler handler(file_, 10);
    handler.emit("first record");
    std::ofstream(backup(3)) << "old";
    fs::create_directories(backup(4) / "inner");

    ::testing::internal::CaptureStderr();
    handler.emit("lost record");
    handler.emit("lost again");
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(report, kWhy), 1u) << report;
    EXPECT_TRUE(report.ends_with("\nlost record\nlost again\n")) << report;
    EXPECT_EQ(read_file(file_), "first record\r\n");

    fs::remove_all(backup(4));
    ::testing::internal::CaptureStderr();
    handler.emit("kept record");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(file_), "kept record\r\n");
    EXPECT_EQ(read_file(backup(1)), "first record\r\n");
    EXPECT_EQ(read_file(backup(4)), "old");

    fs::remove(backup(4));
    std::ofstream(backup(3)) << "old";
    fs::create_directories(backup(4) / "inner");
    ::testing::internal::CaptureStderr();
    handler.emit("lost once more");
    report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(report, kWhy), 1u) << report;
    EXPECT_TRUE(report.ends_with("\nlost once more\n")) << report;
}

// A log file that cannot be opened never stops its writer: the handler is made, its records go to
// standard error with plain line breaks, the reason is said there once, nothing is written
// through a link or into a FIFO, and once the obstacle is gone the next record takes the file.
TEST_F(HandlerTest, UnusableFileSendsRecordsToStandardError) {
    const fs::path target = dir_.path() / "elsewhere";
    int reader = -1;
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
        bool without_override = false;
        fs::path file = {};  // file_ when empty
    };
    const Case cases[] = {
        {"a folder missing", [] {}, "No such file or directory", false,
         dir_.path() / "missing" / "client.log"},
        {"a folder", [&] { fs::create_directory(file_); }, "Is a directory"},
        {"a link",
         [&] {
             std::ofstream(target) << "kept";
             fs::create_symlink(target, file_);
         },
         "Too many levels of symbolic links"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, "не обычный файл"},
        {"a FIFO with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
             reader = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         },
         "не обычный файл"},
        {"mode 000",
         [&] {
             std::ofstream(file_) << "old\r\n";
             fs::permissions(file_, fs::perms::none);
         },
         "Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = c.file.empty() ? file_ : c.file;
        c.make();
        std::unique_ptr<RotatingFileHandler> handler;
        ::testing::internal::CaptureStderr();
        const auto write_two = [&] {
            handler = std::make_unique<RotatingFileHandler>(file);
            handler->emit("first\nline");
            handler->emit("second");
        };
        if (c.without_override) {
            if (!orvantix::testing::without_file_override(write_two)) {
                ::testing::internal::GetCapturedStderr();
                ADD_FAILURE() << "cannot drop the file override";
                continue;
            }
        } else {
            write_two();
        }
        const std::string report = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(report.starts_with(kWhy)) << report;
        EXPECT_EQ(count(report, kWhy), 1u) << report;
        const std::string reason = report.substr(0, report.find('\n'));
        EXPECT_NE(reason.find(file.string()), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_TRUE(report.ends_with("\nfirst\nline\nsecond\n")) << report;
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing was written into it
            ::close(reader);
            reader = -1;
        }

        // The obstacle gone, the next record takes the file.
        fs::remove_all(file);
        fs::create_directories(file.parent_path());
        ::testing::internal::CaptureStderr();
        handler->emit("third");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read_file(file), "third\r\n");
        fs::remove(file);
    }
    EXPECT_EQ(read_file(target), "kept");
}

// A full disk: the record that does not fit, and those after it, go to standard error after one
// line saying why; what was written stays. In a tmpfs of one page, in a mount namespace of a
// forked child, whose standard error goes to a file.
TEST_F(HandlerTest, FullDiskSendsRecordsToStandardError) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    const fs::path disk = dir_.path() / "disk";
    const fs::path errors = dir_.path() / "stderr";
    fs::create_directory(disk);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || ::dup2(err, 2) < 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4k") != 0) {
            ::_exit(3);
        }
        {
            RotatingFileHandler handler(disk / "client.log");
            handler.emit(std::string(3000, 'a'));
            handler.emit(std::string(3000, 'b'));
            handler.emit("c");
        }
        const std::string kept = read_file(disk / "client.log");
        ::_exit(kept.starts_with(std::string(3000, 'a') + "\r\n") && kept.size() == 4096 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "no tmpfs in a mount namespace";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the file does not hold the first record and no more";
    const std::string report = read_file(errors);
    EXPECT_TRUE(report.starts_with(kWhy)) << report;
    EXPECT_EQ(count(report, kWhy), 1u) << report;
    EXPECT_NE(report.find("No space left on device"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\n" + std::string(3000, 'b') + "\nc\n")) << report;
}

}  // namespace
}  // namespace orvantix::runtime_support
