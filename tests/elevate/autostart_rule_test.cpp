#include "elevate/autostart_rule.h"

#include <gtest/gtest.h>

#include "earlier_rule.h"

namespace orvantix::elevate {
namespace {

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
    for (const auto& [launcher, user] : named) {
        SCOPED_TRACE(launcher);
        const std::string current = autostart_rule(launcher, user);
        EXPECT_EQ(current_rule(earlier_rule(1, launcher, user)), current);
        EXPECT_EQ(current_rule(earlier_rule(2, launcher, user)), current);
        EXPECT_EQ(current_rule(current), current);
    }
    // Not one of ours: left alone.
    const std::string ours = earlier_rule(2, "/opt/x/orvantix-vpn-elevate", "anna");
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = ours;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    for (const std::string& text :
         {std::string(), std::string("// a rule of somebody else's\n") + ours,
          replaced("org.orvantix.vpn.elevate", "org.other.action"),
          replaced("subject.user == \"anna\"", "subject.user == anna"),
          replaced("\"anna\"", "\"an\\x41\""), replaced("\"anna\"", "\"an\\u0041\""),
          replaced("\"anna\"", "\"anna"), ours.substr(0, ours.find("anna"))}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(current_rule(text), std::nullopt);
    }
}

}  // namespace
}  // namespace orvantix::elevate
