/*
 * Tests the core-support helpers: where the sing-box executable is found, both cores' paths under
 * the program folder, a free loopback port, the admin relaunch without its launcher, and the
 * machine id's form.
 */
#include "tunnel/core_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/elevation.h"
#include "support/temp_dir.h"

namespace orvantix::vpn_engine {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(SingboxPath, VariableOrTheFirstCandidateThatExists) {
    testing::TempDir tmp;
    const fs::path app = tmp.path() / "app";
    const fs::path beside = app / "tools" / "sing-box";
    const fs::path above = tmp.path() / "tools" / "sing-box";
    fs::create_directories(app);
    // The cases share one tree and run in order: beside is created in "both", replaced by a
    // folder, then by a dangling link, which is why the last case falls back to above.
    struct Case {
        const char* what;
        std::optional<std::string> variable;
        void (*prepare)(const fs::path& beside, const fs::path& above);
        fs::path expected;
    } cases[] = {
        {"unset, nothing there", std::nullopt, nullptr, beside},
        {"blanks only", " \t\u00A0 ", nullptr, beside},
        {"relative with blanks", " rel/sb ", nullptr, app / "rel" / "sb"},
        {"relative, spelled loosely", "./tools//sing-box/", nullptr, beside},
        {"absolute", "/opt/cores/sing-box", nullptr, "/opt/cores/sing-box"},
        {"only the one above", std::nullopt,
         [](const fs::path&, const fs::path& a) {
             fs::create_directories(a.parent_path());
             std::ofstream(a) << "x";
         },
         above},
        {"both", std::nullopt,
         [](const fs::path& b, const fs::path&) {
             fs::create_directories(b.parent_path());
             std::ofstream(b) << "x";
         },
         beside},
        {"a folder of that name beside", std::nullopt,
         [](const fs::path& b, const fs::path&) {
             // Deletes the file left by "both" so a folder can take its name.
             fs::remove(b);
             fs::create_directories(b);
         },
         beside},
        {"a broken link beside", std::nullopt,
         [](const fs::path& b, const fs::path&) {
             // Deletes the now-empty folder; the link points at nothing, so that candidate counts
             // as absent.
             fs::remove(b);
             fs::create_symlink("nowhere", b);
         },
         above},
    };
    for (const auto& c : cases) {
        if (c.prepare != nullptr) {
            c.prepare(beside, above);
        }
        // Set after prepare and restored at the end of each iteration, so no value leaks into the
        // next case.
        ScopedEnv env("SINGBOX_PATH", c.variable);
        EXPECT_EQ(detail::singbox_path_in(app), c.expected) << c.what;
    }
}

TEST(CorePaths, FollowTheProgramFolder) {
    // A relative SINGBOX_PATH resolves under app_dir, while xray's path does not depend on the
    // variable.
    ScopedEnv env("SINGBOX_PATH", "cores/sb");
    EXPECT_EQ(singbox_path(), app_dir() / "cores" / "sb");
    EXPECT_EQ(xray_path(), app_dir() / "tools" / "xray");
}

TEST(FreeLocalPort, CanBeBoundRightAfter) {
    // Binding the port at once afterwards shows the helper left it free rather than holding it.
    const int port = free_local_port();
    ASSERT_GT(port, 0);
    ASSERT_LE(port, 65535);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(RelaunchAsAdmin, FalseWithoutTheLauncher) {
    if (fs::exists(platform::launcher_path())) {
        GTEST_SKIP() << "the launcher lies beside the tests; a real request would be made";
    }
    testing::TempDataDir data;
    EXPECT_FALSE(relaunch_as_admin());
}

TEST(MachineHwid, TwelveUpperCaseDigitsFixedForTheProcess) {
    const std::string id = machine_hwid();
    ASSERT_EQ(id.size(), 12u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(machine_hwid(), id);
    // format_node pads to twelve upper-case hex digits: 0x1 becomes 000000000001, and the largest
    // 48-bit value becomes FFFFFFFFFFFF.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0x00155D0A1B2CULL, "00155D0A1B2C"},
        {0x1ULL, "000000000001"},
        {0xFFFFFFFFFFFFULL, "FFFFFFFFFFFF"},
        {0x010000000000ULL, "010000000000"},
    };
    for (const auto& [node, text] : cases) {
        EXPECT_EQ(detail::format_node(node), text);
    }
}

}  // namespace
}  // namespace orvantix::vpn_engine
