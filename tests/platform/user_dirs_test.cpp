/*
 * Tests two platform lookups: program_files_folders, whose result depends on three environment
 * variables set per case through ScopedEnv, and program_name_argument, which is compared with the
 * running executable.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvantix::platform {
namespace {

using testing::ScopedEnv;
using Paths = std::vector<std::filesystem::path>;

TEST(ProgramFilesFolders, TheVariablesSetInTheirOrderElseTheSystemFolders) {
    struct Case {
        std::optional<std::string> program_files, w6432, x86;
        Paths folders;
    };
    // Unset and empty variables are both skipped. With none left, the two system folders come
    // back. Otherwise the non-empty ones are listed in the order ProgramFiles, ProgramW6432,
    // ProgramFiles(x86).
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {"/opt", "/usr/local"}},
        {"", "", "", {"/opt", "/usr/local"}},
        {"", "/srv/b", std::nullopt, {"/srv/b"}},
        {"/srv/a", "/srv/b", "/srv/c", {"/srv/a", "/srv/b", "/srv/c"}},
        {std::nullopt, std::nullopt, "/srv/c", {"/srv/c"}},
    };
    for (const Case& c : cases) {
        ScopedEnv a("ProgramFiles", c.program_files);
        ScopedEnv b("ProgramW6432", c.w6432);
        ScopedEnv x("ProgramFiles(x86)", c.x86);
        EXPECT_EQ(program_files_folders(), c.folders);
    }
}

TEST(ProgramNameArgument, IsThePathThisProgramWasStartedBy) {
    const std::string argv0 = program_name_argument();
    ASSERT_FALSE(argv0.empty());
    // std::filesystem::equivalent compares the files that both paths name, so a relative or
    // differently spelled argv[0] still matches.
    EXPECT_TRUE(std::filesystem::equivalent(argv0, executable_path()));
}

}  // namespace
}  // namespace orvantix::platform
