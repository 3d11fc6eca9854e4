// The bridge's real parts on this machine.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/logon_start.h"
#include "platform/reason_line.h"
#include "platform/tray_backend.h"
#include "platform/url_opener.h"
#include "shell/client_app.h"
#include "supervision/connection_manager.h"
#include "supervision/server_tester.h"
#include "tunnel/core_support.h"
#include "tunnel/vpn_engine.h"

namespace orvantix::client_app {

namespace {

// Adapts the bridge's prepare callback, which takes the cancel event by reference, to the manager,
// which passes a pointer to it.
std::shared_ptr<connection_manager::Supervisor> make_supervisor(
    std::shared_ptr<vpn_engine::Engine> engine, std::function<bool(bool)> heartbeat,
    SupervisorCallbacks callbacks) {
    connection_manager::ManagerOptions options;
    options.prepare = [prepare = std::move(callbacks.prepare)](
                          const std::vector<vless::VlessServer>& candidates,
                          const CancelEventPtr& cancel, const std::string& region) {
        // Dereferenced unchecked, so the manager must never pass a null cancel pointer.
        return prepare(candidates, *cancel, region);
    };
    options.on_success = std::move(callbacks.on_success);
    return std::make_shared<connection_manager::ConnectionManager>(
        std::move(engine), std::move(heartbeat), std::move(options));
}

// Each call returns a fresh tester. The function is stored for later use and is also called once
// for the first tester.
std::unique_ptr<server_tester::Tester> make_tester() {
    return std::make_unique<server_tester::ServerTester>();
}

}  // namespace

// Returns nothing when the variable is unset. Otherwise at most kReasonLineMax + 1 bytes are
// looked at, and strnlen reads no further even without a terminator.
std::optional<std::string> no_rights_reason() {
    const char* value = std::getenv(platform::kNoRightsEnv);
    if (value == nullptr) {
        return std::nullopt;
    }
    // One byte past the bound tells whether a character is cut there.
    return platform::as_reason_line(
        std::string_view(value, ::strnlen(value, platform::kReasonLineMax + 1)));
}

JsApiDeps system_deps(const std::vector<std::string>& args) {
    JsApiDeps deps;
    deps.api = std::make_shared<api_client::ApiClient>();
    deps.engine = std::make_shared<vpn_engine::VpnEngine>();
    deps.hwid = vpn_engine::machine_hwid();
    deps.settings = std::make_shared<runtime_support::Settings>();
    for (const auto& arg : args)
        deps.minimized = deps.minimized || arg == platform::kMinimizedOption;
    deps.make_supervisor = make_supervisor;
    deps.make_tester = make_tester;
    deps.is_admin = [] { return vpn_engine::is_admin(); };
    deps.relaunch_as_admin = [](std::string* launcher_reason) {
        return vpn_engine::relaunch_as_admin(launcher_reason);
    };
    // At once, without the shut-down; the tray's runtime files would outlive the process.
    deps.exit_process = [] {
        platform::discard_tray_files();
        std::_Exit(0);
    };
    deps.open_url = [](const std::string& url) { return platform::open_url(url); };
    deps.tester = make_tester();
    // Only whether a reason exists matters here. Startup logs the text of the reason itself.
    deps.started_without_rights = no_rights_reason().has_value();
    return deps;
}

}  // namespace orvantix::client_app
