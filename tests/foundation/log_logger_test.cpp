/*
 * Tests get_logger: loggers are shared by name and get an "orvantix." prefix. Each writes redacted
 * records into logs/<name>.log under a temporary data folder. When that folder cannot be made,
 * records go to standard error until it can. The fixture reads a log file back into records
 * without their time stamps, so the assertions compare only level, message and trace.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/errors.h"
#include "foundation/runtime_support.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::runtime_support {
namespace {

namespace fs = std::filesystem;

// Loggers stay configured for the life of the process: every test here uses names of its own.
class LoggerTest : public ::testing::Test {
  protected:
    // Log files are expected in the logs folder of this data folder.
    testing::TempDataDir data_;
    fs::path log_file(const std::string& name) const {
        return data_.path() / "logs" / (name + ".log");
    }
    // The file's records without their time stamps ("YYYY-MM-DD HH:MM:SS,mmm ").
    std::vector<std::string> records(const std::string& name) const {
        const std::string text = orvantix::testing::read_file(log_file(name));
        std::vector<std::string> out;
        size_t start = 0;
        // Records end in CR LF. A line is a record header when positions 4, 10, 19 and 23 hold
        // '-', ' ', ',' and ' '. For "2024-03-05 07:08:09,999 INFO x", substr(24) gives "INFO x".
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = text.substr(start, end - start);
            if (line.size() > 24 && line[4] == '-' && line[10] == ' ' && line[19] == ',' &&
                line[23] == ' ') {
                out.push_back(line.substr(24));
            } else if (!out.empty()) {
                out.back() += "|" + line;  // a trace line belongs to the record above
            } else {
                // A line seen before any header is kept with a "?" mark, so the comparison shows
                // it.
                out.push_back("?" + line);
            }
        }
        return out;
    }
};

TEST_F(LoggerTest, WritesRedactedRecordsAtOnce) {
    Logger& log = get_logger("writes");
    EXPECT_EQ(log.name(), "orvantix.writes");
    // Asking again for the same name returns the same object.
    EXPECT_EQ(&get_logger("writes"), &log);
    // Arguments fill the %s placeholders, so 42 becomes "42". The link is hidden after the message
    // is filled.
    log.info("connected to %s in %s ms", "vless://secret@h", 42);
    // With no arguments the message is written literally: %, %s, %d and braces stay as they are.
    log.warning("core said: 100% {done} %s %d");
    log.error("token=abc");
    try {
        throw OsError("password=hunter2 failed");
    } catch (...) {
        // The exception type and its redacted message follow as a trace line, which records()
        // joins with "|".
        log.exception("start failed");
    }
    // This call has more arguments than placeholders. It writes nothing to the file, since the
    // expected list has only four records.
    log.info("%s", "too", "many");
    EXPECT_EQ(records("writes"),
              (std::vector<std::string>{
                  "INFO connected to [hidden] in 42 ms",
                  "WARNING core said: 100% {done} %s %d",
                  "ERROR token=[hidden]",
                  "ERROR start failed|orvantix::OsError: password=[hidden] failed",
              }));
    // The file must be 0600 and its folder 0700.
    EXPECT_EQ(fs::status(log_file("writes")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data_.path() / "logs").permissions(), fs::perms::owner_all);
}

// No log folder: the logger is made all the same and writes to standard error, saying once why;
// once the folder can be made, the next record makes it and lands in the file.
TEST_F(LoggerTest, WritesToStandardErrorUntilTheFolderCanBeMade) {
    // A regular file at the folder's path stops the folder from being made.
    std::ofstream(data_.path() / "logs") << "not a folder";
    ::testing::internal::CaptureStderr();
    Logger& log = get_logger("blocked");
    log.info("first");
    get_logger("blocked").warning("token=abc");
    const std::string report = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> lines = [&report] {
        std::vector<std::string> out;
        for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos;
             start = end + 1) {
            out.push_back(report.substr(start, end - start));
        }
        return out;
    }();
    // Expected lines: the reason once, then both records. Lines on standard error carry a time
    // stamp, so only their ends are compared, and redaction applies there too.
    ASSERT_EQ(lines.size(), 3u) << report;
    EXPECT_TRUE(lines[0].starts_with("orvantix-vpn: записи журнала идут сюда, а не в файл: "))
        << lines[0];
    EXPECT_NE(lines[0].find((data_.path() / "logs").string()), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" INFO first")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" WARNING token=[hidden]")) << lines[2];

    // With the blocking file gone, the next record makes the folder and is written to the file.
    fs::remove(data_.path() / "logs");
    ::testing::internal::CaptureStderr();
    log.info("now");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(records("blocked"), std::vector<std::string>{"INFO now"});
}

// Threads asking for the same new name at once share one logger; records never mix.
TEST_F(LoggerTest, ManyThreadsOneFile) {
    // 8 threads write 200 records each, 1600 in all, and each record ends in 64 'x'. Interleaved
    // writes would break a record's prefix or its tail.
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    std::vector<Logger*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&seen, t] {
            Logger& log = get_logger("threads");
            seen[t] = &log;
            for (int i = 0; i < kRecords; ++i) {
                log.info("thread %s record %s " + std::string(64, 'x'), t, i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto lines = records("threads");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with("INFO thread ") && line.ends_with(std::string(64, 'x')))
            << line;
    }
    // Every thread must have received the same logger.
    for (const Logger* p : seen) {
        EXPECT_EQ(p, seen.front());
    }
}

}  // namespace
}  // namespace orvantix::runtime_support
