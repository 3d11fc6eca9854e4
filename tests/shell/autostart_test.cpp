#include "shell/autostart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/reason_line.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::autostart {
namespace {

namespace fs = std::filesystem;

const std::string kNoRights =
    R"x({"ok": false, "error": "Не удалось изменить автозапуск (нужны права администратора)"})x";

// A program-files folder "pf" holding the client and its launcher, a sibling with a common
// prefix, a folder outside, the user's autostart folder "store" and a folder "rules" standing in
// for polkit's, all in a temporary folder that any user may enter. The autostart rule programs
// beside the launcher are played by `launcher_`, polkitd's answer by the rule file, `answered_`
// and `local_active_`.
class AutostartTest : public ::testing::Test {
  protected:
    // Stands in for the autostart rule programs: records each call and, when it succeeds, writes
    // (the rule program) or removes (the switch-off program) the rule as the real ones do;
    // `blocked`, when set, runs instead (a prompt that never ends).
    struct RulePrograms {
        std::vector<std::vector<std::string>> calls;
        int code = 0;
        std::string said;  // what it wrote, as one line
        std::function<void(bool enable)> blocked;
    };

    void SetUp() override {
        fs::permissions(tmp_.path(), fs::perms(0755));
        for (const char* dir : {"pf", "pf-extra", "out", "store", "empty", "rules"}) {
            fs::create_directory(at(dir));
        }
        program("pf/orvantix-vpn");
        program("pf/orvantix-vpn-elevate");
        program("pf/orvantix-vpn-autostart-rule");
        program("pf/orvantix-vpn-autostart-off");
        program("pf-extra/orvantix-vpn");
        program("pf-extra/orvantix-vpn-elevate");
        program("pf-extra/orvantix-vpn-autostart-rule");
        program("pf-extra/orvantix-vpn-autostart-off");
        program("out/orvantix-vpn");
        program("pf/other-tool");
        program("pf/ORVANTIX-VPN");
        std::ofstream(at("pf/notes.txt")) << "not a program\n";
        fs::create_symlink(at("out/orvantix-vpn"), at("pf/link-out"));
        fs::create_symlink(at("pf/orvantix-vpn"), at("out/link-in"));
        fs::create_symlink(at("pf/orvantix-vpn-elevate"), at("out/link-launcher"));
        fs::create_directory_symlink(at("pf"), at("pf-link"));
    }

    fs::path at(const std::string& relative) const { return tmp_.path() / relative; }

    void program(const std::string& relative) const { program_at(at(relative)); }
    static void program_at(const fs::path& path) {
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, fs::perms(0755));
    }

    // A copy installed with its launcher in the new program-files folder `folder`, as the
    // running program.
    System installed_in(const std::string& folder) {
        fs::create_directory(at(folder));
        program(folder + "/orvantix-vpn");
        program(folder + "/orvantix-vpn-elevate");
        program(folder + "/orvantix-vpn-autostart-rule");
        program(folder + "/orvantix-vpn-autostart-off");
        return system(at(folder + "/orvantix-vpn").string(), std::nullopt, {at(folder)});
    }

    // The installed copy in "pf", as the running program.
    System installed() { return system(at("pf/orvantix-vpn").string(), at("pf")); }

    System system(std::string argv0, std::optional<fs::path> folder = std::nullopt,
                  std::vector<fs::path> program_files = {}) {
        if (program_files.empty()) {
            program_files = {at("pf")};
        }
        Runner run = [this](const std::vector<std::string>& argv) {
            launcher_.calls.push_back(argv);
            const bool enable = argv.size() == 2 && argv[1] == "enable" &&
                                fs::path(argv[0]).filename() == "orvantix-vpn-autostart-rule";
            if (launcher_.blocked) {
                launcher_.blocked(enable);
            }
            if (launcher_.code == 0) {
                set_rule(enable);
            }
            return RunResult{launcher_.code, launcher_.said};
        };
        return System{std::move(argv0), std::move(folder), std::move(program_files),
                      platform::AutostartStore(at("store")),
                      // polkitd grants nothing outside a local active session, whatever the rule.
                      [this] {
                          return platform::PolkitGrant{
                              answered_ && local_active_ && fs::exists(rule()), answered_, ""};
                      },
                      [this] { return local_active_; }, std::move(run),
                      [this](const std::string& line) { logged_.push_back(line); }};
    }

    // A system whose launcher must never run.
    System never_running(System s) const {
        s.run = [](const std::vector<std::string>& argv) {
            ADD_FAILURE() << "the launcher ran: " << argv.front();
            return RunResult{0, ""};
        };
        return s;
    }

    fs::path entry() const { return at("store") / platform::kAutostartFile; }
    fs::path aside() const { return at("store") / ".orvantix-vpn.desktop.aside"; }
    fs::path rule() const { return at("rules") / "granted"; }
    void set_rule(bool granted) const {
        if (granted) {
            std::ofstream(rule()) << "rule\n";
        } else {
            fs::remove(rule());
        }
    }

    void write_entry(const std::string& text) const { std::ofstream(entry()) << text; }

    static std::string entry_for(const fs::path& launcher) {
        return "[Desktop Entry]\nType=Application\nName=ORVANTIX VPN Autostart\nExec=" +
               launcher.string() + " --minimized\n";
    }

    ino_t inode() const {
        struct stat st {};
        return ::stat(entry().c_str(), &st) == 0 ? st.st_ino : 0;
    }

    testing::TempDir tmp_;
    RulePrograms launcher_;
    bool answered_ = true;      // whether polkitd answers
    bool local_active_ = true;  // whether the process runs in the user's local active session
    std::vector<std::string> logged_;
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
    const std::string launcher = at("pf/orvantix-vpn-elevate").string();
    EXPECT_EQ(json::dump(get_autostart_result(s)),
              R"({"ok": true, "enabled": false, "supported": true})");

    EXPECT_TRUE(enable(s));
    using Calls = std::vector<std::vector<std::string>>;
    const std::string rule_program = at("pf/orvantix-vpn-autostart-rule").string();
    EXPECT_EQ(launcher_.calls, (Calls{{rule_program, "enable"}}));
    EXPECT_EQ(testing::read_file(entry()),
              "[Desktop Entry]\nType=Application\nName=ORVANTIX VPN Autostart\nExec=" + launcher +
                  " --minimized\n");
    EXPECT_EQ(fs::status(entry()).permissions(), fs::perms(0644));
    EXPECT_TRUE(is_enabled(s));
    EXPECT_EQ(json::dump(get_autostart_result(s)),
              R"({"ok": true, "enabled": true, "supported": true})");
    const auto action = s.store.export_action();
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(action->command, launcher);
    EXPECT_EQ(action->arguments, std::vector<std::string>{"--minimized"});

    EXPECT_TRUE(disable(s));
    const std::string off_program = at("pf/orvantix-vpn-autostart-off").string();
    EXPECT_EQ(launcher_.calls.back(), (std::vector<std::string>{off_program}));
    EXPECT_FALSE(fs::exists(rule()));
    EXPECT_FALSE(is_enabled(s));
    // Off already: still off, and it says so.
    EXPECT_TRUE(disable(s));
    // Only the entry ever lands in the store: no temporary file is left behind.
    EXPECT_TRUE(fs::is_empty(at("store")));
}

TEST_F(AutostartTest, TheEntryGoesToTheUsersConfigurationFolder) {
    const fs::path t = tmp_.path();
    struct Case {
        std::optional<std::string> config;
        std::optional<std::string> home;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {(t / "cfg").string(), (t / "home").string(), t / "cfg/autostart"},
        {std::nullopt, (t / "home").string(), t / "home/.config/autostart"},
        {"", (t / "home").string(), t / "home/.config/autostart"},
        {"relative", (t / "home").string(), t / "home/.config/autostart"},
        {std::nullopt, "", std::nullopt},
        {"relative", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        testing::ScopedEnv config("XDG_CONFIG_HOME", c.config);
        testing::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::user_autostart_folder(), c.folder);
        const platform::AutostartStore store;
        // The folder is made with the first entry; without a folder nothing can be written.
        EXPECT_EQ(store.create("x", {"/opt/orvantix-vpn/orvantix-vpn-elevate", {}}),
                  c.folder.has_value());
        if (c.folder) {
            EXPECT_EQ(store.entry_path(), *c.folder / "orvantix-vpn.desktop");
            EXPECT_TRUE(store.query());
            EXPECT_TRUE(store.remove());
        } else {
            EXPECT_FALSE(store.query());
            EXPECT_FALSE(store.export_action().has_value());
            EXPECT_FALSE(store.remove());
        }
    }
}

// The entry alone is not enough: a rule removed behind the client's back shows as disabled, so
// that the page offers to enable again. An entry aside (a switch cut short) counts as the repair
// will settle it; a polkitd that does not answer counts as no grant.
TEST_F(AutostartTest, EnabledNeedsAnEntryAndTheGrant) {
    const System s = installed();
    struct Case {
        bool entry;
        bool aside;
        bool rule;
        bool answered;
        bool enabled;
    };
    const Case cases[] = {
        {false, false, false, true, false}, {true, false, false, true, false},
        {false, false, true, true, false},  {true, false, true, true, true},
        {false, true, true, true, true},    {false, true, false, true, false},
        {true, true, true, true, true},     {true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "entry " << c.entry << " aside " << c.aside << " rule "
                                          << c.rule << " answered " << c.answered);
        fs::remove(entry());
        fs::remove(aside());
        if (c.entry) {
            write_entry(entry_for(at("pf/orvantix-vpn-elevate")));
        }
        if (c.aside) {
            std::ofstream(aside()) << entry_for(at("pf/orvantix-vpn-elevate"));
        }
        set_rule(c.rule);
        answered_ = c.answered;
        EXPECT_EQ(is_enabled(s), c.enabled);
    }
}

TEST_F(AutostartTest, SetAutostartAnswersThePage) {
    const System s = installed();
    EXPECT_EQ(json::dump(set_autostart_result(false, s)), R"({"ok": true, "enabled": false})");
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(set_autostart_result(c.value, s),
                  (json::Json{{"ok", true}, {"enabled", c.enabled}}));
    }
}

// Switching off answers by the state it ends in: a switch cut short left the entry aside (with
// the rule, or after the rule was removed), and switching off removes both and says off.
TEST_F(AutostartTest, SwitchingOffWithOnlyAnEntryAsideAnswersOff) {
    const System s = installed();
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "the rule there" : "the rule gone");
        std::ofstream(aside()) << entry_for(at("pf/orvantix-vpn-elevate"));
        set_rule(granted);
        EXPECT_EQ(json::dump(set_autostart_result(false, s)), R"({"ok": true, "enabled": false})");
        EXPECT_FALSE(fs::exists(rule()));
        EXPECT_TRUE(fs::is_empty(at("store")));
    }
}

TEST_F(AutostartTest, ACopyThatIsNotInstalledOnlySeesTheEntry) {
    write_entry(entry_for(at("pf/orvantix-vpn-elevate")));
    std::ofstream(rule()) << "rule\n";
    const ino_t before = inode();
    const System s = never_running(system(at("out/orvantix-vpn").string()));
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

// A launcher that fails (the user dismissed or refused the prompt, or it could not run) changes
// nothing: no entry is made, and an enabled autostart stays as it was.
TEST_F(AutostartTest, AFailingLauncherChangesNothing) {
    for (const int code : {126, 127, 1, -1}) {
        SCOPED_TRACE(code);
        fs::remove(entry());
        fs::remove(rule());
        const System s = installed();
        launcher_.code = code;
        EXPECT_EQ(json::dump(set_autostart_result(true, s)), kNoRights);
        EXPECT_FALSE(fs::exists(entry()));

        launcher_.code = 0;
        ASSERT_TRUE(enable(s));
        const ino_t before = inode();
        launcher_.code = code;
        EXPECT_EQ(json::dump(set_autostart_result(false, s)), kNoRights);
        EXPECT_EQ(json::dump(set_autostart_result(true, s)), kNoRights);
        EXPECT_EQ(inode(), before);
        EXPECT_TRUE(is_enabled(s));
    }
}

// The entry and the rule never disagree after a failure: a refused rule puts back exactly the
// entry that was there (none, ours, or another copy's), and an entry that cannot be written
// stops the switch before anybody is asked for a rule.
TEST_F(AutostartTest, AFailedSwitchLeavesTheEntryAsItWas) {
    const System s = installed();
    for (const char* before : {"none", "ours", "another copy's"}) {
        SCOPED_TRACE(before);
        fs::remove(entry());
        if (std::string_view(before) == "ours") {
            write_entry(entry_for(at("pf/orvantix-vpn-elevate")));
        } else if (std::string_view(before) == "another copy's") {
            write_entry(entry_for(at("pf-extra/orvantix-vpn-elevate")));
        }
        const std::string text = fs::exists(entry()) ? testing::read_file(entry()) : "";
        const ino_t inode_before = inode();
        launcher_.code = 127;
        EXPECT_FALSE(enable(s));
        EXPECT_FALSE(disable(s));
        EXPECT_EQ(fs::exists(entry()) ? testing::read_file(entry()) : "", text);
        EXPECT_EQ(inode(), inode_before);
        EXPECT_FALSE(fs::exists(rule()));
        // Nothing but the entry is left in the store.
        EXPECT_LE(std::distance(fs::directory_iterator(at("store")), fs::directory_iterator()), 1);
    }
    launcher_.code = 0;

    // The user's autostart folder cannot hold an entry: no rule is asked for.
    fs::remove_all(at("store"));
    std::ofstream(at("store")) << "not a folder\n";
    const System blocked = never_running(installed());
    EXPECT_FALSE(enable(blocked));
    EXPECT_FALSE(fs::exists(rule()));
    EXPECT_FALSE(is_enabled(blocked));
}

// The client killed while the user is asked (a rule program stands in with a prompt that never
// ends, possibly after it changed the rule): a fresh start reads the true state at once, the
// repair makes the entry agree with it, and a logon start finds an entry only where the grant is
// (the launcher itself then goes without a prompt either way). A start outside the user's local
// active session (remote, in the background), where polkitd's "no" says nothing, shows off and
// changes nothing; the next start in that session settles it.
TEST_F(AutostartTest, KilledDuringThePromptAFreshStartShowsTheTrueState) {
    struct Case {
        const char* verb;
        bool on_before;     // entry and rule before the switch
        bool rule_changed;  // the rule program changed the rule before the kill
        bool on_after;
    };
    const Case cases[] = {
        {"enable", false, false, false}, {"enable", false, true, true},
        {"enable", true, false, true},   {"disable", true, false, true},
        {"disable", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.verb << " on before " << c.on_before
                                          << " rule changed " << c.rule_changed);
        fs::remove(entry());
        fs::remove(aside());
        set_rule(c.on_before);
        if (c.on_before) {
            write_entry(entry_for(at("pf-extra/orvantix-vpn-elevate")));
        }
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            launcher_.blocked = [&](bool enable) {
                if (c.rule_changed) {
                    set_rule(enable);
                }
                platform::write_all(ready[1], "x", 1);
                for (;;) {
                    ::pause();
                }
            };
            const System s = installed();
            std::string_view(c.verb) == "enable" ? enable(s) : disable(s);
            ::_exit(1);
        }
        ::close(ready[1]);
        struct pollfd p = {ready[0], POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the prompt never came";
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ready[0]);
        ASSERT_TRUE(WIFSIGNALED(status));

        const System fresh = never_running(installed());
        local_active_ = false;
        EXPECT_EQ(get_autostart_result(fresh)["enabled"], false);
        settle_aside(fresh);
        EXPECT_TRUE(fs::exists(aside()));
        EXPECT_EQ(fs::exists(rule()), c.on_after);
        local_active_ = true;
        EXPECT_EQ(get_autostart_result(fresh)["enabled"], c.on_after);
        settle_aside(fresh);
        EXPECT_FALSE(fs::exists(aside()));
        EXPECT_EQ(fs::exists(entry()), c.on_after);
        EXPECT_EQ(get_autostart_result(fresh)["enabled"], c.on_after);
        // Only the entry is ever left in the store.
        EXPECT_LE(std::distance(fs::directory_iterator(at("store")), fs::directory_iterator()), 1);
    }
}

// The repair settles an entry aside by polkitd's answer alone, and only for an installed copy.
TEST_F(AutostartTest, TheRepairSettlesAnEntryAsideByTheGrant) {
    const std::string ours = entry_for(at("pf/orvantix-vpn-elevate"));
    const std::string other = entry_for(at("pf-extra/orvantix-vpn-elevate"));
    struct Case {
        const char* what;
        bool entry;
        bool rule;
        bool answered;
        bool local_active;
        bool installed;
        std::optional<std::string> entry_after;
        bool aside_after;
    };
    const Case cases[] = {
        {"granted, no entry", false, true, true, true, true, ours, false},
        {"granted, an entry", true, true, true, true, true, ours, false},
        {"not granted, no entry", false, false, true, true, true, std::nullopt, false},
        {"not granted, an entry", true, false, true, true, true, std::nullopt, false},
        {"no answer", true, true, false, true, true, other, true},
        // polkitd's "no" outside the user's local active session, whatever the rule.
        {"the rule, not a local active session", true, true, true, false, true, other, true},
        {"no rule, not a local active session", false, false, true, false, true, std::nullopt,
         true},
        {"a copy that is not installed", true, false, true, true, false, other, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(entry());
        std::ofstream(aside()) << ours;
        if (c.entry) {
            write_entry(other);
        }
        set_rule(c.rule);
        answered_ = c.answered;
        local_active_ = c.local_active;
        const System s = c.installed ? installed() : system(at("out/orvantix-vpn").string());
        settle_aside(never_running(s));
        EXPECT_EQ(fs::exists(aside()), c.aside_after);
        EXPECT_EQ(fs::exists(entry()) ? std::optional(testing::read_file(entry())) : std::nullopt,
                  c.entry_after);
    }
}

// A request for the rule that cannot be made or is refused says why in the client's log, once.
// "@" stands for the program of the switch: the rule program on, the switch-off program off.
TEST_F(AutostartTest, ARefusedRuleRequestLogsItsReason) {
    const std::string launcher = at("pf/orvantix-vpn-elevate").string();
    struct Case {
        int code;
        std::string said;
        std::string missing;  // "launcher", "@" or nothing
        std::string line;
    };
    const Case cases[] = {
        {126, "Error executing command as another user: Request dismissed", "",
         "Error executing command as another user: Request dismissed"},
        {127, "Error executing command as another user: Not authorized", "",
         "Error executing command as another user: Not authorized"},
        {1, "", "", "@ завершилась с кодом 1"},
        {-1, "", "", "не удалось запустить @"},
        {0, "", "launcher", "нет программы " + launcher},
        {0, "", "@", "нет программы @"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        launcher_.code = c.code;
        launcher_.said = c.said;
        for (const bool on : {true, false}) {
            const std::string program =
                at(on ? "pf/orvantix-vpn-autostart-rule" : "pf/orvantix-vpn-autostart-off")
                    .string();
            const std::string missing = c.missing == "@"    ? program
                                        : c.missing.empty() ? ""
                                                            : launcher;
            if (!missing.empty()) {
                fs::remove(missing);
            }
            std::string line = c.line;
            if (const auto at_sign = line.find('@'); at_sign != std::string::npos) {
                line.replace(at_sign, 1, program);
            }
            logged_.clear();
            write_entry(entry_for(launcher));
            const System s = installed();
            EXPECT_FALSE(on ? enable(s) : disable(s));
            EXPECT_EQ(logged_,
                      std::vector<std::string>{std::string("Автозапуск не ") +
                                               (on ? "включён" : "выключен") + ": " + line});
            if (!missing.empty()) {
                program_at(missing);
            }
        }
    }
}

// What the program and pkexec write is one line for the log: every line with text, joined by
// "; ", within its bound.
TEST_F(AutostartTest, TheRealRunnerKeepsWhatWasWrittenAsOneLine) {
    const fs::path script = at("pf/says");
    std::ofstream(script) << "#!/bin/sh\necho\nprintf 'first\\tline \\n\\n second\\n' >&2\n"
                             "exit 3\n";
    fs::permissions(script, fs::perms(0755));
    const RunResult result = running_system().run({script.string()});
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(result.reason, "first line; second");

    // A flood is cut at the bound, and a long line of Cyrillic before a letter that would not
    // fit whole: the log and the page take only valid UTF-8.
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x\n";
    EXPECT_EQ(running_system().run({script.string()}).reason,
              std::string(platform::kReasonLineMax, 'x'));
    std::string letters;
    for (int i = 0; i < 200; ++i) {
        letters += "я";
    }
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\necho 'x" << letters << "' >&2\nexit 1\n";
    std::string expected = "x";
    for (int i = 0; i < 149; ++i) {
        expected += "я";
    }
    EXPECT_EQ(running_system().run({script.string()}).reason, expected);
}

TEST_F(AutostartTest, AMissingLauncherIsNeverRun) {
    fs::remove(at("pf/orvantix-vpn-elevate"));
    const System s = never_running(installed());
    EXPECT_EQ(json::dump(set_autostart_result(true, s)), kNoRights);
    EXPECT_FALSE(fs::exists(entry()));
    write_entry(entry_for(at("pf/orvantix-vpn-elevate")));
    EXPECT_EQ(json::dump(set_autostart_result(false, s)), kNoRights);
    EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(AutostartTest, RepairPointsAnEntryForAnotherCopyAtThisOne) {
    const fs::path ours = at("pf/orvantix-vpn-elevate");
    const std::string head = "[Desktop Entry]\nType=Application\nName=x\nExec=";
    struct Case {
        const char* name;
        std::optional<std::string> entry;  // nullopt: no entry
        bool rewritten;
    };
    const Case cases[] = {
        {"this copy", entry_for(ours), false},
        {"this copy through a link, written by hand",
         "# kept\n[Desktop Entry]\nExec = \"" + at("out/link-launcher").string() +
             "\" --minimized\n",
         false},
        {"the launcher in a folder that is gone", entry_for(at("gone/orvantix-vpn-elevate")), true},
        {"the launcher of another copy", entry_for(at("pf-extra/orvantix-vpn-elevate")), true},
        {"no arguments", head + ours.string() + "\n", true},
        {"other arguments", head + ours.string() + " --x\n", true},
        {"more arguments", head + ours.string() + " --minimized --x\n", true},
        {"the client without the launcher", entry_for(at("pf/orvantix-vpn")), false},
        {"through pkexec", head + "/usr/bin/pkexec " + ours.string() + " --minimized\n", false},
        {"another program", entry_for(at("pf/other-tool")), false},
        {"no command", "[Desktop Entry]\nType=Application\n", false},
        {"malformed command line", head + "\"" + ours.string() + "\n", false},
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
        // Works on the entry alone: no rule is there and the launcher never runs.
        refresh_if_enabled(never_running(installed()));
        if (!c.entry) {
            EXPECT_FALSE(fs::exists(entry()));
        } else if (c.rewritten) {
            EXPECT_EQ(testing::read_file(entry()), entry_for(ours));
        } else {
            EXPECT_EQ(testing::read_file(entry()), *c.entry);
            EXPECT_EQ(inode(), before);
        }
    }
    EXPECT_FALSE(fs::exists(rule()));
}

TEST_F(AutostartTest, RepairNeedsTheLauncherBesideThisCopy) {
    write_entry(entry_for(at("pf-extra/orvantix-vpn-elevate")));
    const ino_t before = inode();
    fs::remove(at("pf/orvantix-vpn-elevate"));
    refresh_if_enabled(never_running(installed()));
    EXPECT_EQ(inode(), before);
}

TEST_F(AutostartTest, RepairLeavesEverythingAloneForACopyThatIsNotInstalled) {
    write_entry(entry_for(at("pf-extra/orvantix-vpn-elevate")));
    const ino_t before = inode();
    refresh_if_enabled(never_running(system(at("out/orvantix-vpn").string())));
    EXPECT_EQ(inode(), before);
}

TEST_F(AutostartTest, PathsThatCannotBeResolvedFailThePageButNotTheRepair) {
    fs::create_directory_symlink(at("loop"), at("loop"));
    write_entry(entry_for(at("pf-extra/orvantix-vpn-elevate")));
    const ino_t before = inode();
    const System s =
        never_running(system(at("pf/orvantix-vpn").string(), std::nullopt, {at("loop/x")}));
    EXPECT_THROW(get_autostart_result(s), OsError);
    EXPECT_THROW(set_autostart_result(true, s), OsError);
    EXPECT_NO_THROW(refresh_if_enabled(s));
    EXPECT_EQ(inode(), before);
}

TEST_F(AutostartTest, PathsNeedingQuotesRoundTrip) {
    for (const char* folder :
         {"my apps", "q\"uote", "$HOME", "`tick`", "it's (#1) ~<a>|b&c;d*?", "100%"}) {
        SCOPED_TRACE(folder);
        const System s = installed_in(folder);
        ASSERT_TRUE(enable(s));
        const auto action = s.store.export_action();
        ASSERT_TRUE(action.has_value());
        EXPECT_EQ(action->command, at(std::string(folder) + "/orvantix-vpn-elevate").string());
        // The repair reads the entry back as this copy's and leaves it alone.
        const ino_t before = inode();
        refresh_if_enabled(never_running(s));
        EXPECT_EQ(inode(), before);
    }
}

// Refused before the launcher runs, so that the user is not asked for a rule without an entry.
TEST_F(AutostartTest, PathsThatCannotBeWrittenSafelyFailEnable) {
    for (const char* folder : {"50% off", "line\nbreak", "Программы", "back\\slash"}) {
        SCOPED_TRACE(folder);
        const System s = never_running(installed_in(folder));
        ASSERT_TRUE(supported(s));
        EXPECT_FALSE(enable(s));
        EXPECT_EQ(set_autostart_result(true, s)["error"], NO_RIGHTS_MESSAGE);
        EXPECT_FALSE(is_enabled(s));
    }
}

}  // namespace
}  // namespace orvantix::autostart
