#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "base/errors.h"
#include "base/json_text.h"
#include "foundation/runtime_support.h"
#include "platform/own_file_bounds.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::runtime_support {
namespace {

namespace fs = std::filesystem;
using json::Json;

using orvantix::testing::read_file;

void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Names in the folder other than the settings file: a temporary file left behind shows here.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename() != "settings.json") {
            names.push_back(e.path().filename().string());
        }
    }
    return names;
}

class SettingsTest : public ::testing::Test {
  protected:
    testing::TempDir dir_;
    fs::path file_ = dir_.path() / "settings.json";
    Settings store_{file_};
};

TEST_F(SettingsTest, RoundTripInTheExactOneLineForm) {
    EXPECT_EQ(store_.get("missing"), nullptr);
    EXPECT_EQ(store_.get("missing", "auto"), "auto");
    store_.set("selected_region", "Нидерланды 🇳🇱");
    store_.set("bypass_ru", false);
    store_.set("last_region_servers", Json{{"nl", "abc"}, {"de", "q\"\\\x01"}});
    store_.set("empty", Json::object());
    store_.set("selected_region", "Германия");
    EXPECT_EQ(read_file(file_),
              "{\"selected_region\": \"Германия\", \"bypass_ru\": false, "
              "\"last_region_servers\": {\"nl\": \"abc\", \"de\": \"q\\\"\\\\\\u0001\"}, "
              "\"empty\": {}}");
    EXPECT_EQ(store_.get("selected_region"), "Германия");
    EXPECT_EQ(store_.get("bypass_ru", true), false);
    EXPECT_EQ(store_.get("last_region_servers")["de"], "q\"\\\x01");
    // A stored null is a value, not a missing key.
    store_.set("selected_server", nullptr);
    EXPECT_EQ(store_.get("selected_server", "default"), nullptr);
    EXPECT_TRUE(leftovers(dir_.path()).empty());
}

// "[[...[]...]]" nested `depth` levels.
std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Content that is no JSON object reads as empty; the next set keeps only its own key.
TEST_F(SettingsTest, UnusableContentCountsAsEmpty) {
    const std::string contents[] = {
        "{\"a\": " + nested_arrays(100'000) + "}",  // deeper than any reader may recurse
        "[1, 2]",
        "42",
        "\"text\"",
        "null",
        "{\"a\": 1",
        "{\"a\": \"\xff\"}",
        "\xEF\xBB\xBF{\"a\": 1}",
        "",
    };
    for (const auto& content : contents) {
        write_bytes(file_, content);
        EXPECT_EQ(store_.get("a", "default"), "default") << content;
        store_.set("k", 1);
        EXPECT_EQ(read_file(file_), "{\"k\": 1}") << content;
    }
}

// A file that is there but cannot be read: get gives the default, set refuses to replace it.
TEST_F(SettingsTest, UnreadableFileIsNeverReplaced) {
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
        int code;
    } cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }, EISDIR},
        {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, ELOOP},
    };
    for (const auto& c : cases) {
        c.make(file_);
        EXPECT_EQ(store_.get("a", 7), 7) << c.what;
        try {
            store_.set("a", 1);
            ADD_FAILURE() << c.what;
        } catch (const OsError& e) {
            EXPECT_EQ(e.code(), c.code) << c.what;
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(file_))) << c.what;
        EXPECT_TRUE(leftovers(dir_.path()).empty()) << c.what;
        fs::remove_all(file_);
    }
}

TEST_F(SettingsTest, FailedWriteKeepsTheFormerFile) {
    store_.set("a", 1);
    // A text that is not UTF-8 has no JSON form.
    EXPECT_THROW(store_.set("b", "\xff"), TypeError);
    EXPECT_EQ(read_file(file_), "{\"a\": 1}");
    // Nor has a value nested deeper than any reader may recurse, in the document or on its own.
    EXPECT_THROW(store_.set("b", json::parse(nested_arrays(json::kMaxDepth))), TypeError);
    Json deep = Json::array();
    Json* inner = &deep;
    for (int i = 0; i < 100'000; ++i) {
        inner = &inner->emplace_back(Json::array());
    }
    EXPECT_THROW(store_.set("b", deep), TypeError);
    EXPECT_EQ(read_file(file_), "{\"a\": 1}");
    EXPECT_TRUE(leftovers(dir_.path()).empty());

    // The settings file's folder cannot be made.
    write_bytes(dir_.path() / "plain", "x");
    Settings blocked(dir_.path() / "plain" / "settings.json");
    EXPECT_THROW(blocked.set("a", 1), OsError);
}

// A file of exactly the bound is read; a change that would grow it past what the reader takes
// is refused before anything is written, so the file keeps being read.
TEST_F(SettingsTest, AChangeNeverGrowsTheFilePastWhatIsRead) {
    const std::string head = "{\"selected_region\": \"de\", \"bypass_ru\": false, \"pad\": \"";
    const std::size_t bound = platform::file_bounds::kSettings;
    const std::string full = head + std::string(bound - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(full.size(), bound);
    write_bytes(file_, full);
    EXPECT_EQ(store_.get("selected_region"), "de");

    try {
        store_.set("selected_region", "nl1");  // one byte longer
        ADD_FAILURE() << "the set went through";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), EFBIG);
        EXPECT_NE(std::string(e.what()).find(std::to_string(bound)), std::string::npos) << e.what();
    }
    EXPECT_TRUE(read_file(file_) == full);
    EXPECT_TRUE(leftovers(dir_.path()).empty());
    EXPECT_EQ(store_.get("selected_region"), "de");

    store_.set("selected_region", "nl");  // no longer: still taken
    EXPECT_EQ(read_file(file_).size(), bound);
    EXPECT_EQ(store_.get("selected_region"), "nl");
}

// Writers killed during set leave temporary files; a later set removes those old enough to
// belong to no running writer, and nothing else.
TEST_F(SettingsTest, SetRemovesStaleTemporaryFiles) {
    const auto age = [&](const std::string& name, std::chrono::minutes minutes) {
        fs::last_write_time(dir_.path() / name, fs::file_time_type::clock::now() - minutes);
    };
    for (const char* name : {"settings-old000000000.tmp", "settings-fresh0000000.tmp",
                             "settings-.tmp", "other-old.tmp", "settings-old.json"}) {
        write_bytes(dir_.path() / name, "{\"partial\": ");
        age(name, std::chrono::minutes(60));
    }
    age("settings-fresh0000000.tmp", std::chrono::minutes(1));
    fs::create_directory(dir_.path() / "settings-folder.tmp");
    age("settings-folder.tmp", std::chrono::minutes(60));

    store_.set("a", 1);
    std::vector<std::string> left = leftovers(dir_.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"other-old.tmp", "settings-.tmp", "settings-folder.tmp",
                                        "settings-fresh0000000.tmp", "settings-old.json"}));
}

TEST(Settings, DefaultStoreLivesInTheDataFolderAndRemakesIt) {
    testing::TempDir tmp;
    testing::ScopedEnv env("ORVANTIX_VPN_DATA_DIR", (tmp.path() / "data").string());
    Settings store;
    EXPECT_EQ(store.path(), tmp.path() / "data" / "settings.json");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "data"));
    fs::remove_all(tmp.path() / "data");
    store.set("a", "b");
    EXPECT_EQ(store.get("a"), "b");
}

// Writers on many threads through one store lose nothing: each set reads the file under the lock.
TEST_F(SettingsTest, ConcurrentSetsKeepEveryKey) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 10; ++i) {
                store_.set(std::to_string(t) + "-" + std::to_string(i), i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(json::parse(read_file(file_)).size(), 40u);
}

// A writer killed at any moment leaves the former or the new file, whole.
TEST_F(SettingsTest, KilledWriterNeverLeavesAPartialFile) {
    for (int i = 0; i < 20; ++i) {
        store_.set("seed" + std::to_string(i), std::string(200, 'a' + i % 26));
    }
    std::mt19937 random(12345);
    for (int round = 0; round < 25; ++round) {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            Settings own(file_);
            for (int n = 0;; ++n) {
                own.set("n", n);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(writer, SIGKILL);
        ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
        const Json object = json::parse(read_file(file_));
        ASSERT_TRUE(object.is_object());
        ASSERT_EQ(object.size(), 21u - (object.contains("n") ? 0 : 1)) << round;
        EXPECT_EQ(object["seed19"], std::string(200, 'a' + 19));
    }
}

}  // namespace
}  // namespace orvantix::runtime_support
