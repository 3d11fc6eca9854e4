// The bridge's real parts. The supervisor and the server tester are wired here once their
// implementations are on main; until then asking for them throws, so system_deps() throws too.
#include <cstdlib>
#include <stdexcept>

#include "platform/url_opener.h"
#include "shell/client_app.h"
#include "tunnel/core_support.h"
#include "tunnel/vpn_engine.h"

namespace orvantix::client_app {

namespace {

[[noreturn]] void not_wired(const char* part) {
    throw std::logic_error(std::string("client_app: ") + part + " is not wired yet");
}

// TO WIRE: the real ConnectionManager over (engine, heartbeat, callbacks).
std::shared_ptr<connection_manager::Supervisor> make_supervisor(std::shared_ptr<vpn_engine::Engine>,
                                                                std::function<bool(bool)>,
                                                                SupervisorCallbacks) {
    not_wired("the connection supervisor");
}

// TO WIRE: a new ServerTester.
std::unique_ptr<server_tester::Tester> make_tester() {
    not_wired("the server tester");
}

}  // namespace

JsApiDeps system_deps(const std::vector<std::string>& args) {
    JsApiDeps deps;
    deps.api = std::make_shared<api_client::ApiClient>();
    deps.engine = std::make_shared<vpn_engine::VpnEngine>();
    deps.hwid = vpn_engine::machine_hwid();
    deps.settings = std::make_shared<runtime_support::Settings>();
    for (const auto& arg : args)
        deps.minimized = deps.minimized || arg == "--minimized";
    deps.make_supervisor = make_supervisor;
    deps.make_tester = make_tester;
    deps.is_admin = [] { return vpn_engine::is_admin(); };
    deps.relaunch_as_admin = [] { return vpn_engine::relaunch_as_admin(); };
    deps.exit_process = [] { std::_Exit(0); };
    deps.open_url = [](const std::string& url) { return platform::open_url(url); };
    deps.tester = make_tester();
    return deps;
}

}  // namespace orvantix::client_app
