/*
 * Tests the .env reader: a table of single lines checks which ones `parse_line` turns into a key
 * and value pair and which it rejects, and a file test checks that `load` sets only variables the
 * environment does not already have.
 */
#include "shell/env_file.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvantix::env_file {
namespace {

using Setting = std::optional<std::pair<std::string, std::string>>;

// The accepted rows cover trimming of blanks and a trailing '\r', an "export" prefix, a matched
// pair of quotes taken off (a mismatched pair stays in the value), a split at the first '=' only,
// and a '$' kept as written. The rejected rows are an empty line, a comment, no '=', an empty key,
// a key starting with a digit or holding '-', bytes that are not UTF-8, and an embedded NUL, which
// the length 7 keeps inside the string.
TEST(EnvFile, ParsesSettingsAndSkipsWhatIsNotOne) {
    const struct {
        std::string line;
        Setting setting;
    } cases[] = {
        {"API_BASE_URL=https://127.0.0.1:8443", {{"API_BASE_URL", "https://127.0.0.1:8443"}}},
        {"  KEY = value with blanks  \r", {{"KEY", "value with blanks"}}},
        {"export KEY=1", {{"KEY", "1"}}},
        {"KEY=\"quoted # not a comment\"", {{"KEY", "quoted # not a comment"}}},
        {"KEY='single'", {{"KEY", "single"}}},
        {"KEY=\"unbalanced'", {{"KEY", "\"unbalanced'"}}},
        {"KEY=a=b", {{"KEY", "a=b"}}},
        {"KEY=", {{"KEY", ""}}},
        {"KEY=$HOME", {{"KEY", "$HOME"}}},
        {"NAME=Привет", {{"NAME", "Привет"}}},
        {"", std::nullopt},
        {"# KEY=1", std::nullopt},
        {"no setting here", std::nullopt},
        {"=value", std::nullopt},
        {"1KEY=x", std::nullopt},
        {"MY-KEY=x", std::nullopt},
        {"KEY=\xff\xfe", std::nullopt},
        {std::string("KEY=a\0b", 7), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_line(c.line), c.setting) << c.line;
}

// An empty value still counts as set, so ORVANTIX_ENVTEST_EMPTY keeps "". The broken line is
// skipped and the lines after it are still read. The last line counts even without a trailing
// newline.
TEST(EnvFile, FillsInOnlyVariablesNotSetYet) {
    testing::TempDir dir;
    const auto file = dir.path() / ".env";
    std::ofstream(file) << "ORVANTIX_ENVTEST_NEW=from file\n"
                           "ORVANTIX_ENVTEST_SET=from file\n"
                           "ORVANTIX_ENVTEST_EMPTY=from file\n"
                           "broken line\n"
                           "ORVANTIX_ENVTEST_LAST=last";  // no line break at the end
    // Two variables are set before the load and two are given std::nullopt, so only those two are
    // free for the file to fill.
    testing::ScopedEnv set("ORVANTIX_ENVTEST_SET", "from environment");
    testing::ScopedEnv empty("ORVANTIX_ENVTEST_EMPTY", "");
    testing::ScopedEnv fresh("ORVANTIX_ENVTEST_NEW", std::nullopt);
    testing::ScopedEnv last("ORVANTIX_ENVTEST_LAST", std::nullopt);

    load(file);
    EXPECT_STREQ(std::getenv("ORVANTIX_ENVTEST_NEW"), "from file");
    EXPECT_STREQ(std::getenv("ORVANTIX_ENVTEST_SET"), "from environment");
    EXPECT_STREQ(std::getenv("ORVANTIX_ENVTEST_EMPTY"), "");
    EXPECT_STREQ(std::getenv("ORVANTIX_ENVTEST_LAST"), "last");

    load(dir.path() / "missing");  // silent
}

}  // namespace
}  // namespace orvantix::env_file
