// The demo world as the program sees it: its environment file, the real bridge and the real
// server tester over the stand-in cores placed beside this binary.
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/client_app.h"
#include "shell/env_file.h"
#include "support/demo/demo_service.h"
#include "support/temp_dir.h"

namespace orvantix::client_app {
namespace {

using namespace std::chrono_literals;

// Each line of the demo world's environment text must parse, and each setting is held in a
// ScopedEnv kept in env for the whole test.
TEST(DemoWorld, SignInListsTheServersAndTheirChecksFinishWithTheDeadOneUnavailable) {
    testing::TempDataDir data;
    testing::demo::DemoWorld world;
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    std::istringstream lines(world.env_text());
    for (std::string line; std::getline(lines, line);) {
        const auto setting = env_file::parse_line(line);
        ASSERT_TRUE(setting) << line;
        env.push_back(std::make_unique<testing::ScopedEnv>(setting->first, setting->second));
    }
    testing::ScopedEnv cores_beside_us("SINGBOX_PATH", std::nullopt);

    JsApi api(system_deps({}));
    const Json signed_in = api.login(testing::demo::kEmail, "any password");
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump();
    ASSERT_EQ(signed_in["servers"].size(), testing::demo::server_links().size());

    api.ping_servers(true);
    Json checks;
    // Polls every 100 ms for up to 90 seconds until the checks stop running and all are counted.
    // The assert below reports a timeout.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    do {
        std::this_thread::sleep_for(100ms);
        checks = api.get_server_checks();
    } while ((checks["running"] == true || checks["checked"] != checks["total"]) &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(checks["checked"], checks["total"]) << checks.dump();
    // Every server should be available except those whose country is the one named here.
    for (const Json& entry : checks["servers"])
        EXPECT_EQ(entry["available"], entry["country"] != "Нидерланды") << entry.dump();

    // Closes the bridge down before it goes out of scope.
    api.on_closing();
}

}  // namespace
}  // namespace orvantix::client_app
