#include "elevate/autostart_rule.h"

#include <gtest/gtest.h>

namespace orvantix::elevate {
namespace {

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

}  // namespace
}  // namespace orvantix::elevate
