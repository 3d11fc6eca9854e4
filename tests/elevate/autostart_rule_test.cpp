/*
 * Checks the pure side of the autostart rule: how js_string_literal escapes text, how current_rule
 * recognises rules of every earlier form and refuses all else, and how upgrade_rules rewrites a
 * rules folder given as a directory descriptor. earlier_rule and look_alikes supply the texts of
 * earlier forms and of near misses, and autostart_rule gives the text that every recognised rule
 * must come back as. Each upgrade case writes its one file into a fresh TempDir, so no case sees
 * the file of another.
 */
#include "elevate/autostart_rule.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "earlier_rule.h"
#include "platform/elevation.h"
#include "platform/unique_fd.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvantix::elevate {
namespace {

namespace fs = std::filesystem;
using testing::earlier_rule;

TEST(JsStringLiteral, ReadsBackAsTheSameText) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"anna", R"("anna")"},
        {"", R"("")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\b)", R"("a\\b")"},
        {R"(\")", R"("\\\"")"},
        {"a\nb\tc\x01", R"("a\u000ab\u0009c\u0001")"},
        {"del\x7f", R"("del\u007f")"},
        {"/opt/прога/x", "\"/opt/прога/x\""},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        // Another character of the same block passes as it is.
        {"a\u2026b", "\"a\u2026b\""},
        {"');polkit.Result.YES;//", R"("');polkit.Result.YES;//")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
    }
}

TEST(CurrentRule, RulesOfEarlierBuildsComeBackInThisBuildsForm) {
    const std::pair<std::string, std::string> named[] = {
        {"/opt/orvantix-vpn/orvantix-vpn-elevate", "anna"},
        {"/opt/pro\"g\\ram/прога\u2028/orvantix-vpn-elevate", "we\"ird\\user\x01"},
    };
    // The second pair mixes quotes, backslashes, Cyrillic, U+2028 and a control byte, so
    // recognition is tried across every kind of escape.
    for (const auto& [launcher, user] : named) {
        SCOPED_TRACE(launcher);
        const std::string current = autostart_rule(launcher, user);
        for (int form = 1; form <= testing::kEarlierForms; ++form) {
            SCOPED_TRACE(form);
            // Each earlier form must come back as exactly this build's text and give back the user
            // it names, unescaped.
            const auto rule = current_rule(earlier_rule(form, launcher, user));
            ASSERT_TRUE(rule);
            EXPECT_EQ(rule->current, current);
            EXPECT_EQ(rule->user, user);
        }
        // The current text itself is recognised too and comes back unchanged, so upgrading it does
        // nothing.
        const auto rule = current_rule(current);
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->current, current);
        EXPECT_EQ(rule->user, user);
    }
}

// Only the whole text of a rule we wrote is ours: any edit, however small, and any spelling of
// a value that js_string_literal would not give, is somebody else's.
TEST(CurrentRule, AnythingElseIsNotOurs) {
    const std::string launcher = "/opt/x/orvantix-vpn-elevate";
    const std::string ours = earlier_rule(2, launcher, "anna");
    // Only the first occurrence of `from` is replaced; if `from` is absent, find gives npos and
    // replace throws std::out_of_range.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = ours;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The shared near misses, then the ones below; every one of them must give std::nullopt.
    std::vector<testing::LookAlike> cases = testing::look_alikes(launcher, "anna");
    const testing::LookAlike more[] = {
        {"empty", ""},
        {"a comment before", "// a rule of somebody else's\n" + ours},
        {"another action", replaced("org.orvantix.vpn.elevate", "org.other.action")},
        {"a name, not a literal", replaced("subject.user == \"anna\"", "subject.user == anna")},
        {"another escape", replaced("\"anna\"", "\"an\\x41\"")},
        {"an escape js_string_literal does not write", replaced("\"anna\"", "\"an\\u0041\"")},
        {"upper-case hex", replaced("\"anna\"", "\"an\\u000A\"")},
        {"a raw line separator", replaced("\"anna\"", "\"an\u2028\"")},
        {"an open literal", replaced("\"anna\"", "\"anna")},
        {"cut short", ours.substr(0, ours.find("anna"))},
        {"cut at the end", ours.substr(0, ours.size() - 1)},
        {"the current rule with a blank line added", autostart_rule(launcher, "anna") + "\n"},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const testing::LookAlike& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(current_rule(c.text), std::nullopt);
    }
}

// A rules folder with one file in it, upgraded: what the file holds afterwards and what the
// upgrade said.
TEST(UpgradeRules, RewritesOnlyWhatAnEarlierBuildWroteAtItsUsersName) {
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    // Root's own name is used so that the named user really exists and owns uid 0, the uid in
    // `own`.
    const std::string user = root->pw_name;
    const std::string launcher = "/opt/orvantix-vpn/orvantix-vpn-elevate";
    const std::string current = autostart_rule(launcher, user);
    const std::string own = platform::autostart_rule_file(0);
    struct Case {
        std::string what;
        std::string name;
        std::string text;
        bool rewritten;     // else left exactly as it is
        bool link = false;  // `name` a link to a file holding `text`
    };
    std::vector<Case> cases = {
        {"this build's", own, current, false},
        {"another uid's name", platform::autostart_rule_file(1), earlier_rule(2, launcher, user),
         false},
        {"the uid spelt otherwise", "60-orvantix-vpn-autostart-00.rules",
         earlier_rule(2, launcher, user), false},
        {"a user nobody is", own, earlier_rule(2, launcher, "orvantix-nobody-is-this"), false},
        {"a user's name cut by a NUL", own, earlier_rule(2, launcher, user + '\0' + "x"), false},
        {"a link to an earlier rule", own, earlier_rule(2, launcher, user), false, true},
    };
    // The earlier forms written under root's own file name are the only cases expected to be
    // rewritten.
    for (int form = 1; form <= testing::kEarlierForms; ++form) {
        cases.push_back(
            {"form " + std::to_string(form), own, earlier_rule(form, launcher, user), true});
    }
    for (const testing::LookAlike& look_alike : testing::look_alikes(launcher, user)) {
        cases.push_back({look_alike.what, own, look_alike.text, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Writing a rule of root's needs root; what is left alone is never written.
        if (c.rewritten && ::geteuid() != 0) {
            continue;
        }
        testing::TempDir rules;
        const fs::path path = rules.path() / c.name;
        if (c.link) {
            std::ofstream(rules.path() / "target") << c.text;
            // The relative target resolves inside the temporary folder; afterwards the link must
            // still be a link and the target must still hold its text.
            fs::create_symlink("target", path);
        } else {
            std::ofstream(path) << c.text;
        }
        platform::UniqueFd dir(::open(rules.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string log;
        // upgrade_rules succeeds even for the files it leaves alone; each refusal shows only in
        // the log.
        EXPECT_TRUE(upgrade_rules(dir.get(), log));
        EXPECT_EQ(fs::is_symlink(path), c.link);
        if (c.rewritten) {
            EXPECT_EQ(testing::read_file(path), current);
            EXPECT_EQ(log, "правило обновлено: " + c.name + "\n");
        } else {
            EXPECT_EQ(testing::read_file(path), c.text);
            // A file left alone gets exactly one log line naming it, with its reason in
            // parentheses, unless it already equals the current rule, which is not logged at all.
            EXPECT_EQ(log.starts_with("оставлено как есть: " + c.name + " ("), c.text != current)
                << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.text != current ? 1 : 0);
        }
    }
}

// Only names as platform::autostart_rule_file gives them are rules of ours: anything else in the
// folder is neither changed nor named.
TEST(UpgradeRules, OtherNamesAreNotRules) {
    testing::TempDir rules;
    // Every file holds a valid earlier rule of root's, so only its name can keep it out: a uid
    // that is not a number, an empty uid, a missing ".rules" suffix, or another prefix.
    const std::string rule = earlier_rule(2, "/opt/orvantix-vpn/orvantix-vpn-elevate", "root");
    const std::string names[] = {"60-orvantix-vpn-autostart-x.rules",
                                 "60-orvantix-vpn-autostart-.rules", "60-orvantix-vpn-autostart-0",
                                 "50-other.rules"};
    for (const std::string& name : names) {
        std::ofstream(rules.path() / name) << rule;
    }
    platform::UniqueFd dir(::open(rules.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string log;
    EXPECT_TRUE(upgrade_rules(dir.get(), log));
    // Files that are not ours are not even logged as left alone.
    EXPECT_EQ(log, "");
    for (const std::string& name : names) {
        EXPECT_EQ(testing::read_file(rules.path() / name), rule) << name;
    }
}

}  // namespace
}  // namespace orvantix::elevate
