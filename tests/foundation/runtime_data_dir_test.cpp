#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.h"
#include "foundation/runtime_support.h"
#include "support/temp_dir.h"

namespace orvantix::runtime_support {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs the body with the current folder moved to `dir`.
class InFolder {
  public:
    explicit InFolder(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(saved_); }

  private:
    fs::path saved_;
};

TEST(AppDir, IsTheFolderOfTheRunningProgram) {
    const fs::path dir = app_dir();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_EQ(dir, fs::canonical("/proc/self/exe").parent_path());
}

TEST(DataDir, ChoosesTheFolderFromTheEnvironment) {
    TempDir tmp;
    const fs::path t = tmp.path();
    struct Case {
        std::optional<std::string> explicit_dir, local, xdg, home;
        fs::path expected;  // relative: under `t` (the current folder)
    } cases[] = {
        // Taken unchanged, parents made, nothing appended.
        {(t / "x/y").string(), "ignored", std::nullopt, std::nullopt, t / "x/y"},
        {"rel", std::nullopt, std::nullopt, std::nullopt, t / "rel"},
        // Empty counts as undefined.
        {"", (t / "local").string(), std::nullopt, std::nullopt, t / "local/OrvantixVPN"},
        // LOCALAPPDATA defined but empty: a relative folder under the current one.
        {std::nullopt, "", (t / "xdg").string(), std::nullopt, t / "OrvantixVPN"},
        {std::nullopt, std::nullopt, (t / "xdg").string(), "/nowhere", t / "xdg/OrvantixVPN"},
        // A relative XDG_DATA_HOME is not used.
        {std::nullopt, std::nullopt, "rel-xdg", (t / "home").string(),
         t / "home/.local/share/OrvantixVPN"},
    };
    InFolder in(t);
    for (const auto& c : cases) {
        ScopedEnv e1("ORVANTIX_VPN_DATA_DIR", c.explicit_dir);
        ScopedEnv e2("LOCALAPPDATA", c.local);
        ScopedEnv e3("XDG_DATA_HOME", c.xdg);
        ScopedEnv e4("HOME", c.home);
        const fs::path dir = data_dir();
        EXPECT_EQ(fs::absolute(dir), c.expected) << c.expected;
        EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
        EXPECT_EQ(mode_of(c.expected), 0700u) << c.expected;
    }
}

TEST(DataDir, ProgramFolderWhenNoUserFolderIsKnown) {
    ScopedEnv e1("ORVANTIX_VPN_DATA_DIR", std::nullopt);
    ScopedEnv e2("LOCALAPPDATA", std::nullopt);
    ScopedEnv e3("XDG_DATA_HOME", std::nullopt);
    ScopedEnv e4("HOME", "");
    const fs::path expected = app_dir() / "OrvantixVPN";
    const bool existed = fs::exists(expected);
    EXPECT_EQ(data_dir(), expected);
    if (!existed) {
        fs::remove(expected);
    }
}

TEST(DataDir, MadeAgainAfterRemovalAndRefusedWhenBlocked) {
    TempDir tmp;
    ScopedEnv env("ORVANTIX_VPN_DATA_DIR", (tmp.path() / "data").string());
    const fs::path dir = data_dir();
    fs::remove(dir);
    EXPECT_EQ(data_dir(), dir);
    EXPECT_TRUE(fs::is_directory(dir));

    fs::remove(dir);
    std::ofstream(dir) << "file";
    EXPECT_THROW(data_dir(), OsError);
    ScopedEnv below("ORVANTIX_VPN_DATA_DIR", (dir / "below").string());
    EXPECT_THROW(data_dir(), OsError);
}

TEST(MakePrivateDir, OnlyTheLastFolderIsPrivate) {
    TempDir tmp;
    const mode_t old_mask = ::umask(022);
    make_private_dir(tmp.path() / "a/b/");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0755u);
    EXPECT_EQ(mode_of(tmp.path() / "a/b"), 0700u);
    // An existing folder keeps its mode.
    fs::permissions(tmp.path() / "a/b", fs::perms(0750));
    make_private_dir(tmp.path() / "a/b");
    EXPECT_EQ(mode_of(tmp.path() / "a/b"), 0750u);
}

// An elevated copy working in the user's folder leaves what it makes to that user, so that the
// next run without rights can open it; what was there already keeps its owner.
TEST(ElevatedCopy, LeavesWhatItMakesToTheFolderOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    ScopedEnv env("ORVANTIX_VPN_DATA_DIR", data.string());

    make_private_dir(data / "logs");
    std::ofstream(data / "logs" / "kept.log") << "root's\n";
    Settings(data / "settings.json").set("a", 1);
    get_logger("made").info("x");
    get_logger("kept").info("x");
    const std::pair<const char*, uid_t> owners[] = {
        {"logs", 65534}, {"settings.json", 65534}, {"logs/made.log", 65534}, {"logs/kept.log", 0}};
    for (const auto& [name, uid] : owners) {
        struct stat st {};
        ASSERT_EQ(::stat((data / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, uid) << name;
    }
}

}  // namespace
}  // namespace orvantix::runtime_support
