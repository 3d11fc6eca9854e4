// Each file the client reads of its own (the CA bundle beside the program included, whose parse
// the service calls and server checks share), with something bad in its place: the read answers at
// once, the file counts as unreadable under that file's own rule, it is left as it was, and a
// file refused unread is named in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/runtime_support.h"
#include "net/trust_store.h"
#include "platform/autostart_entry.h"
#include "platform/own_file_bounds.h"
#include "service_api/api_client.h"
#include "shell/env_file.h"
#include "support/files.h"
#include "support/refusal_capture.h"
#include "support/temp_dir.h"

namespace orvantix {
namespace {

namespace fs = std::filesystem;
namespace bounds = platform::file_bounds;

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

constexpr const char* kEnvMark = "ORVANTIX_OWN_FILES_TEST_MARK";

// One of the client's files: where it lies in a folder, what it holds when good (padded past
// its bound by blanks or a comment where its format allows), and whether the client, reading
// it, finds what a good file gives.
struct ClientFile {
    const char* name;
    fs::path (*place)(const fs::path& dir);
    std::string good;
    std::string padding;  // text that keeps `good` as good, repeated past the bound
    std::size_t bound;
    std::function<bool(const fs::path& dir)> gives_what_is_good;
};

const std::string kEntry =
    "[Desktop Entry]\nType=Application\nName=ORVANTIX VPN\nExec=/opt/x/run\n";

std::vector<ClientFile> client_files() {
    return {
        {"settings", [](const fs::path& d) { return d / "settings.json"; },
         R"({"selection_mode": "manual"})", " ", bounds::kSettings,
         [](const fs::path& d) {
             return runtime_support::Settings(d / "settings.json").get("selection_mode", "auto") ==
                    "manual";
         }},
        {"session token", [](const fs::path& d) { return d / "session.token"; }, "TOKEN", " ",
         bounds::kToken,
         [](const fs::path& d) {
             return api_client::ApiClient("http://127.0.0.1:9", d / "session.token").token() ==
                    "TOKEN";
         }},
        {"autostart entry", [](const fs::path& d) { return d / platform::kAutostartFile; }, kEntry,
         "# a comment line of the entry\n", bounds::kAutostartEntry,
         [](const fs::path& d) {
             try {
                 const auto action = platform::AutostartStore(d).export_action();
                 return action && action->command == "/opt/x/run";
             } catch (const InvalidValueError&) {
                 return false;  // a malformed entry is unreadable too
             }
         }},
        {".env", [](const fs::path& d) { return d / ".env"; }, std::string(kEnvMark) + "=1\n",
         "# a comment line\n", bounds::kEnvFile,
         [](const fs::path& d) {
             ::unsetenv(kEnvMark);
             env_file::load(d / ".env");
             const bool set = std::getenv(kEnvMark) != nullptr;
             ::unsetenv(kEnvMark);
             return set;
         }},
        {"CA bundle", [](const fs::path& d) { return d / "cacert.pem"; },
         testing::read_file(fs::path(ORVANTIX_TEST_PKI_DIR) / "ca.pem"), "# a comment line\n",
         bounds::kCaBundle,
         [](const fs::path& d) {
             try {
                 return net::shared_trust_store(d / "cacert.pem") != nullptr;
             } catch (const OsError&) {
                 return false;
             }
         }},
    };
}

struct Bad {
    const char* name;
    std::function<void(const fs::path&, const ClientFile&)> make;
    bool refused;  // refused or failed unread (and so named in the log), not read and found bad
};

std::vector<Bad> bad_files() {
    return {
        {"FIFO",
         [](const fs::path& p, const ClientFile&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         true},
        {"link to /dev/zero",
         [](const fs::path& p, const ClientFile&) { fs::create_symlink("/dev/zero", p); }, true},
        {"over the bound",
         [](const fs::path& p, const ClientFile& f) {
             std::string text = f.good;
             while (text.size() <= f.bound) {
                 text += f.padding;
             }
             write(p, text);
         },
         true},
        {"no read permission",
         [](const fs::path& p, const ClientFile& f) {
             write(p, f.good);
             fs::permissions(p, fs::perms::none);
         },
         true},
        {"binary",
         [](const fs::path& p, const ClientFile&) {
             write(p, std::string("\x7f"
                                  "ELF\x02\x01\x01\0\0\xff\xfe\x80\n\0",
                                  14));
         },
         false},
        {"truncated",
         [](const fs::path& p, const ClientFile& f) {
             write(p, f.good.substr(0, f.good.size() / 2));
         },
         false},
    };
}

TEST(OwnFiles, ABadFileCountsAsUnreadableAndIsKept) {
    testing::RefusalCapture log;
    for (const ClientFile& file : client_files()) {
        // The good file gives what it holds, and at the bound still does.
        {
            testing::TempDir dir;
            write(file.place(dir.path()), file.good);
            ASSERT_TRUE(file.gives_what_is_good(dir.path())) << file.name;
        }
        for (const Bad& bad : bad_files()) {
            SCOPED_TRACE(std::string(file.name) + ": " + bad.name);
            testing::TempDir dir;
            const fs::path path = file.place(dir.path());
            bad.make(path, file);
            struct stat before {};
            ASSERT_EQ(::lstat(path.c_str(), &before), 0);
            const std::string content = S_ISREG(before.st_mode) ? testing::read_file(path) : "";

            const auto start = std::chrono::steady_clock::now();
            // As the client's user, whom a file's mode binds.
            ASSERT_TRUE(testing::without_file_override(
                [&] { EXPECT_FALSE(file.gives_what_is_good(dir.path())); }));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

            struct stat after {};
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (S_ISREG(after.st_mode)) {
                EXPECT_TRUE(testing::read_file(path) == content);
            }
            const auto told = log.take();
            if (bad.refused) {
                ASSERT_EQ(told.size(), 1u);
                EXPECT_EQ(told[0].first, path.string());
            } else {
                EXPECT_TRUE(told.empty());
            }
        }
    }
}

// A refused settings file is never replaced: each `set` fails and leaves it in place.
TEST(OwnFiles, ARefusedSettingsFileIsNeverOverwritten) {
    for (const Bad& bad : bad_files()) {
        if (!bad.refused) {
            continue;
        }
        SCOPED_TRACE(bad.name);
        testing::TempDir dir;
        const fs::path path = dir.path() / "settings.json";
        bad.make(path, client_files()[0]);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        runtime_support::Settings settings(path);
        ASSERT_TRUE(testing::without_file_override(
            [&] { EXPECT_THROW(settings.set("selected_region", "de"), OsError); }));
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

// The client's log names a refused file once, with the reason and nothing of its content, and
// so a file it may not read.
TEST(OwnFiles, TheLogNamesARefusedFileOnce) {
    testing::TempDataDir data;
    runtime_support::log_refused_files();
    const fs::path token = data.path() / "session.token";
    write(token, "SECRET-TOKEN-VALUE" + std::string(bounds::kToken, ' '));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(api_client::ApiClient("http://127.0.0.1:9", token).has_token());
    }
    platform::set_refusal_log(nullptr);
    const std::string log = testing::read_file(data.path() / "logs" / "client.log");
    const auto at = log.find(token.string());
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(token.string(), at + 1), std::string::npos) << log;
    EXPECT_NE(log.find("Файл не прочитан (больше предела в 65536 байт): " + token.string()),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;

    const fs::path settings = data.path() / "settings.json";
    write(settings, R"({"selection_mode": "manual"})");
    fs::permissions(settings, fs::perms::none);
    runtime_support::log_refused_files();
    ASSERT_TRUE(testing::without_file_override([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(runtime_support::Settings(settings).get("selection_mode", "auto"), "auto");
        }
    }));
    platform::set_refusal_log(nullptr);
    const std::string later = testing::read_file(data.path() / "logs" / "client.log");
    const std::string line = "Файл не прочитан (нет прав на чтение): " + settings.string();
    const auto found = later.find(line);
    ASSERT_NE(found, std::string::npos) << later;
    EXPECT_EQ(later.find(line, found + 1), std::string::npos) << later;
}

}  // namespace
}  // namespace orvantix
