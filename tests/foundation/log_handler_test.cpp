#include "foundation/log_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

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

// A rotation that fails drops the record and says so on standard error; once the obstacle is
// gone, the next record rotates and is written.
TEST_F(HandlerTest, FailedRotationDropsTheRecordAndRecovers) {
    RotatingFileHandler handler(file_, 10);
    handler.emit("first record");
    std::ofstream(backup(3)) << "old";
    fs::create_directories(backup(4) / "inner");

    ::testing::internal::CaptureStderr();
    handler.emit("lost record");
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("--- Logging error ---"), std::string::npos);
    EXPECT_EQ(read_file(file_), "first record\r\n");

    fs::remove_all(backup(4));
    handler.emit("kept record");
    EXPECT_EQ(read_file(file_), "kept record\r\n");
    EXPECT_EQ(read_file(backup(1)), "first record\r\n");
    EXPECT_EQ(read_file(backup(4)), "old");
}

TEST_F(HandlerTest, OpenFailureIsAnOsError) {
    EXPECT_THROW(RotatingFileHandler(dir_.path() / "missing" / "client.log"), OsError);
    // A link in the log file's place is never written through.
    const fs::path target = dir_.path() / "elsewhere";
    std::ofstream(target) << "kept";
    fs::create_symlink(target, file_);
    EXPECT_THROW(RotatingFileHandler{file_}, OsError);
    EXPECT_EQ(read_file(target), "kept");
    // Nor is a FIFO, which would hold the first record up until a reader came: refused at once,
    // whether a reader holds it open or not.
    fs::remove(file_);
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    EXPECT_THROW(RotatingFileHandler{file_}, OsError);
    const int reader = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_THROW(RotatingFileHandler{file_}, OsError);
    ::close(reader);
}

}  // namespace
}  // namespace orvantix::runtime_support
