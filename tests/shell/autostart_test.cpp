#include "shell/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/file_io.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::autostart {
namespace {

namespace fs = std::filesystem;

const std::string kNoRights =
    R"x({"ok": false, "error": "Не удалось изменить автозапуск (нужны права администратора)"})x";

// A program-files folder "pf" holding the client, a sibling with a common prefix, a folder
// outside, and the store, all in a temporary folder that any user may enter.
class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::permissions(tmp_.path(), fs::perms(0755));
        for (const char* dir : {"pf", "pf-extra", "out", "store", "empty"}) {
            fs::create_directory(at(dir));
        }
        program("pf/orvantix-vpn");
        program("pf-extra/orvantix-vpn");
        program("out/orvantix-vpn");
        program("pf/other-tool");
        program("pf/ORVANTIX-VPN");
        std::ofstream(at("pf/notes.txt")) << "not a program\n";
        fs::create_symlink(at("out/orvantix-vpn"), at("pf/link-out"));
        fs::create_symlink(at("pf/orvantix-vpn"), at("out/link-in"));
        fs::create_directory_symlink(at("pf"), at("pf-link"));
    }

    fs::path at(const std::string& relative) const { return tmp_.path() / relative; }

    void program(const std::string& relative) const {
        std::ofstream(at(relative)) << "#!/bin/sh\n";
        fs::permissions(at(relative), fs::perms(0755));
    }

    // A copy installed in the new program-files folder `folder`, as the running program.
    System installed_in(const std::string& folder) const {
        fs::create_directory(at(folder));
        program(folder + "/orvantix-vpn");
        return system(at(folder + "/orvantix-vpn").string(), std::nullopt, {at(folder)});
    }

    // The installed copy in "pf", as the running program.
    System installed() const { return system(at("pf/orvantix-vpn").string(), at("pf")); }

    System system(std::string argv0, std::optional<fs::path> folder = std::nullopt,
                  std::vector<fs::path> program_files = {}) const {
        if (program_files.empty()) {
            program_files = {at("pf")};
        }
        return System{std::move(argv0), std::move(folder), std::move(program_files),
                      platform::AutostartStore(at("store"))};
    }

    fs::path entry() const { return at("store") / platform::kAutostartFile; }

    void write_entry(const std::string& text) const { std::ofstream(entry()) << text; }

    static std::string entry_for(const fs::path& exe) {
        return "[Desktop Entry]\nType=Application\nName=ORVANTIX VPN Autostart\n"
               "Exec=/usr/bin/pkexec " +
               exe.string() + " --minimized\n";
    }

    ino_t inode() const {
        struct stat st {};
        return ::stat(entry().c_str(), &st) == 0 ? st.st_ino : 0;
    }

    testing::TempDir tmp_;
};

TEST_F(AutostartTest, ExePathAndSupport) {
    struct Case {
        const char* name;
        std::string argv0;
        std::optional<std::string> folder;
        std::vector<std::string> program_files;
        std::optional<std::string> exe;
        bool supported;
    };
    const Case cases[] = {
        {"inside", "pf/orvantix-vpn", {}, {"pf"}, "pf/orvantix-vpn", true},
        {"sibling with a common prefix",
         "pf-extra/orvantix-vpn",
         {},
         {"pf"},
         "pf-extra/orvantix-vpn",
         false},
        {"the second folder",
         "pf-extra/orvantix-vpn",
         {},
         {"pf", "pf-extra"},
         "pf-extra/orvantix-vpn",
         true},
        {"outside", "out/orvantix-vpn", {}, {"pf", "pf-extra"}, "out/orvantix-vpn", false},
        {"link from inside to outside", "pf/link-out", {}, {"pf"}, "out/orvantix-vpn", false},
        {"link from outside to inside", "out/link-in", {}, {"pf"}, "pf/orvantix-vpn", true},
        {"folder named through a link",
         "pf/orvantix-vpn",
         {},
         {"pf-link"},
         "pf/orvantix-vpn",
         true},
        {"first argument not a program", "pf/notes.txt", "pf", {"pf"}, "pf/orvantix-vpn", true},
        {"first argument missing", "pf/gone", "pf", {"pf"}, "pf/orvantix-vpn", true},
        {"first argument a folder", "pf", "pf", {"pf"}, "pf/orvantix-vpn", true},
        {"first argument another program", "pf/other-tool", "pf", {"pf"}, "pf/other-tool", false},
        {"name differs in letter case", "pf/ORVANTIX-VPN", {}, {"pf"}, "pf/ORVANTIX-VPN", false},
        {"folder without the program", "", "empty", {"pf"}, std::nullopt, false},
        {"nothing known", "", {}, {"pf"}, std::nullopt, false},
        {"no program-files folder",
         "pf/orvantix-vpn",
         {},
         {"/nonexistent-folder"},
         "pf/orvantix-vpn",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> pf;
        for (const std::string& f : c.program_files) {
            pf.push_back(f.starts_with("/") ? fs::path(f) : at(f));
        }
        const System s = system(c.argv0.empty() ? "" : at(c.argv0).string(),
                                c.folder ? std::optional(at(*c.folder)) : std::nullopt, pf);
        const auto expected = c.exe ? std::optional(at(*c.exe).string()) : std::nullopt;
        EXPECT_EQ(exe_path(s), expected);
        EXPECT_EQ(supported(s), c.supported);
    }
}

TEST_F(AutostartTest, EnableQueryDisable) {
    const System s = installed();
    EXPECT_EQ(json::dump(get_autostart_result(s)),
              R"({"ok": true, "enabled": false, "supported": true})");

    EXPECT_TRUE(enable(s));
    EXPECT_EQ(testing::read_file(entry()), entry_for(at("pf/orvantix-vpn")));
    EXPECT_EQ(fs::status(entry()).permissions(), fs::perms(0644));
    EXPECT_TRUE(is_enabled(s));
    EXPECT_EQ(json::dump(get_autostart_result(s)),
              R"({"ok": true, "enabled": true, "supported": true})");
    const auto action = s.store.export_action();
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(action->command, at("pf/orvantix-vpn").string());
    EXPECT_EQ(action->arguments, std::vector<std::string>{"--minimized"});

    EXPECT_TRUE(disable(s));
    EXPECT_FALSE(is_enabled(s));
    EXPECT_FALSE(disable(s));
    // Only the entry ever lands in the store: no temporary file is left behind.
    EXPECT_TRUE(fs::is_empty(at("store")));
}

TEST_F(AutostartTest, SetAutostartAnswersThePage) {
    const System s = installed();
    EXPECT_EQ(json::dump(set_autostart_result(false, s)), kNoRights);
    EXPECT_EQ(json::dump(set_autostart_result(true, s)), R"({"ok": true, "enabled": true})");
    EXPECT_EQ(json::dump(set_autostart_result(true, s)), R"({"ok": true, "enabled": true})");

    // The page's value counts by its truth.
    struct Case {
        json::Json value;
        bool enabled;
    };
    const Case cases[] = {{0, false},
                          {"false", true},
                          {"", false},
                          {json::Json::array({0}), true},
                          {json::Json::object(), false},
                          {1, true},
                          {nullptr, false}};
    bool present = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const json::Json answer = set_autostart_result(c.value, s);
        if (c.enabled || present) {
            EXPECT_EQ(answer, (json::Json{{"ok", true}, {"enabled", c.enabled}}));
        } else {
            EXPECT_EQ(answer["error"], NO_RIGHTS_MESSAGE);
        }
        present = c.enabled;
    }
}

TEST_F(AutostartTest, ACopyThatIsNotInstalledOnlySeesTheEntry) {
    write_entry(entry_for(at("pf/orvantix-vpn")));
    const ino_t before = inode();
    const System s = system(at("out/orvantix-vpn").string());
    EXPECT_EQ(json::dump(get_autostart_result(s)),
              R"({"ok": true, "enabled": true, "supported": false})");
    for (const bool value : {true, false}) {
        EXPECT_EQ(
            json::dump(set_autostart_result(value, s)),
            R"({"ok": false, "error": "Автозапуск доступен после установки в Program Files"})");
    }
    EXPECT_FALSE(enable(s));
    EXPECT_EQ(inode(), before);
}

// Runs `step` as a user without rights over the store: a forked child that drops to "nobody"
// when the tests run as root, else in place with the store made read-only. Gives what the step
// returned.
std::string without_rights(const fs::path& store, const std::function<std::string()>& step) {
    fs::permissions(store, fs::perms(0555));
    if (::geteuid() != 0) {
        return step();
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        int code = 1;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const std::string out = step();
            code = platform::write_all(fds[1], out) ? 0 : 1;
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string out;
    platform::read_all(fds[0], out);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

TEST_F(AutostartTest, WithoutRightsTheStoreCannotChange) {
    const System s = installed();
    EXPECT_TRUE(enable(s));
    const std::string before = testing::read_file(entry());
    const std::string answers = without_rights(at("store"), [&] {
        return json::dump(json::Json::array({get_autostart_result(s), set_autostart_result(true, s),
                                             set_autostart_result(false, s)}));
    });
    EXPECT_EQ(answers, R"([{"ok": true, "enabled": true, "supported": true}, )" + kNoRights + ", " +
                           kNoRights + "]");
    EXPECT_EQ(testing::read_file(entry()), before);
}

TEST_F(AutostartTest, RepairPointsAnEntryForAnotherCopyAtThisOne) {
    const fs::path ours = at("pf/orvantix-vpn");
    const std::string head = "[Desktop Entry]\nType=Application\nName=x\nExec=";
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // nullopt: no entry
        bool rewritten;
    };
    const Case cases[] = {
        {"this copy", entry_for(ours), false},
        {"this copy through a link, written by hand",
         "# kept\n[Desktop Entry]\nExec = /usr/bin/pkexec \"" + at("out/link-in").string() +
             "\" --minimized\n",
         false},
        {"our name in a folder that is gone", entry_for(at("gone/orvantix-vpn")), true},
        {"our name in another folder", entry_for(at("out/orvantix-vpn")), true},
        {"without the elevator", head + at("out/orvantix-vpn").string() + " --minimized\n", true},
        {"no arguments", head + "/usr/bin/pkexec " + ours.string() + "\n", true},
        {"other arguments", head + "/usr/bin/pkexec " + ours.string() + " --x\n", true},
        {"more arguments", head + "/usr/bin/pkexec " + ours.string() + " --minimized --x\n", true},
        {"another program",
         head + "/usr/bin/pkexec " + at("pf/other-tool").string() + " --minimized\n", false},
        {"the elevator alone", head + "/usr/bin/pkexec\n", false},
        {"no command", "[Desktop Entry]\nType=Application\n", false},
        {"malformed command line", head + "/usr/bin/pkexec \"" + ours.string() + "\n", false},
        {"not a desktop entry", "Exec=" + ours.string() + "\n", false},
        {"no entry", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(entry());
        if (c.entry) {
            write_entry(*c.entry);
        }
        const ino_t before = inode();
        refresh_if_enabled(installed());
        if (!c.entry) {
            EXPECT_FALSE(fs::exists(entry()));
        } else if (c.rewritten) {
            EXPECT_EQ(testing::read_file(entry()), entry_for(ours));
        } else {
            EXPECT_EQ(testing::read_file(entry()), *c.entry);
            EXPECT_EQ(inode(), before);
        }
    }
}

TEST_F(AutostartTest, RepairLeavesEverythingAloneForACopyThatIsNotInstalled) {
    write_entry(entry_for(at("pf-extra/orvantix-vpn")));
    const ino_t before = inode();
    refresh_if_enabled(system(at("out/orvantix-vpn").string()));
    EXPECT_EQ(inode(), before);
}

TEST_F(AutostartTest, PathsThatCannotBeResolvedFailThePageButNotTheRepair) {
    fs::create_directory_symlink(at("loop"), at("loop"));
    write_entry(entry_for(at("out/orvantix-vpn")));
    const ino_t before = inode();
    const System s = system(at("pf/orvantix-vpn").string(), std::nullopt, {at("loop/x")});
    EXPECT_THROW(get_autostart_result(s), OsError);
    EXPECT_THROW(set_autostart_result(true, s), OsError);
    EXPECT_NO_THROW(refresh_if_enabled(s));
    EXPECT_EQ(inode(), before);
}

TEST_F(AutostartTest, PathsNeedingQuotesRoundTrip) {
    for (const char* folder : {"my apps", "q\"uote", "back\\slash", "$HOME", "`tick`",
                               "it's (#1) ~<a>|b&c;d*?", "100%"}) {
        SCOPED_TRACE(folder);
        const System s = installed_in(folder);
        ASSERT_TRUE(enable(s));
        const auto action = s.store.export_action();
        ASSERT_TRUE(action.has_value());
        EXPECT_EQ(action->command, at(std::string(folder) + "/orvantix-vpn").string());
        // The repair reads the entry back as this copy's and leaves it alone.
        const ino_t before = inode();
        refresh_if_enabled(s);
        EXPECT_EQ(inode(), before);
    }
}

TEST_F(AutostartTest, PathsThatCannotBeWrittenSafelyFailEnable) {
    for (const char* folder : {"50% off", "line\nbreak", "Программы"}) {
        SCOPED_TRACE(folder);
        const System s = installed_in(folder);
        ASSERT_TRUE(supported(s));
        EXPECT_FALSE(enable(s));
        EXPECT_EQ(set_autostart_result(true, s)["error"], NO_RIGHTS_MESSAGE);
        EXPECT_FALSE(is_enabled(s));
    }
}

}  // namespace
}  // namespace orvantix::autostart
