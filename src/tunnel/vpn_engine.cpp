/*
 * Brings the tunnel up and down for one server. start checks rights and core files, stops any
 * earlier tunnel, then draws fresh credentials and ports. start_cores runs the IPv6 check before
 * building and starting the TUN core with that decision. Every failure after the earlier tunnel
 * went down passes through stop, which closes the cores, zeroes the ports and releases the
 * reservation.
 */
#include "tunnel/vpn_engine.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/random.h"
#include "tunnel/singbox_config.h"
#include "tunnel/xray_config.h"

namespace orvantix::vpn_engine {

namespace fs = std::filesystem;

namespace {

// Seconds each readiness wait gives a core to start listening on its port.
constexpr double kReadyTimeout = 8.0;
constexpr std::size_t kPasswordBytes = 32;

// The last component as a path's own reading of it: empty, "." and trailing parts are no
// components, so "/opt/box/" and "/opt/box/." both name "box".
std::string last_component(const fs::path& path) {
    std::string last;
    // relative_path drops the root, so a path that is only a root, such as "/", gives an empty
    // name.
    for (const fs::path& part : path.relative_path()) {
        const std::string text = part.string();
        if (!text.empty() && text != ".") {
            last = text;
        }
    }
    return last;
}

void require_core_file(const fs::path& path) {
    // The error_code form turns a failed status query into false, so an unreadable path counts as
    // missing instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw RuntimeFailure("Отсутствует движок VPN: " + last_component(path) +
                             ". Переустановите приложение.");
    }
}

// "Kind: message" of a caught failure, for the clean-up warning.
std::string describe(const std::exception& e) {
    int status = 0;
    // A status of 0 means demangling succeeded; otherwise the raw implementation name is used. The
    // buffer returned by __cxa_demangle is freed right after it is copied.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string kind = status == 0 && name != nullptr ? name : typeid(e).name();
    std::free(name);
    // Keeps the text after the last "::", so a name such as a::b::Kind becomes "Kind".
    if (const auto colon = kind.rfind("::"); colon != std::string::npos) {
        kind.erase(0, colon + 2);
    }
    return kind + ": " + e.what();
}

}  // namespace

VpnEngine::VpnEngine() : VpnEngine(EngineHooks::system()) {}

VpnEngine::VpnEngine(EngineHooks hooks) : hooks_(std::move(hooks)) {}

bool VpnEngine::is_running() {
    // No transport is normal for a server that does not need Xray; when one exists, it must be
    // alive too.
    return tun_ != nullptr && tun_->running() && (transport_ == nullptr || transport_->running());
}

void VpnEngine::start(const vless::VlessServer& server, const split_tunnel::BypassLists& bypass,
                      const StartOptions& options) {
    if (!hooks_.is_admin()) {
        throw RuntimeFailure("Для VPN нужны права администратора");
    }
    const bool needs_xray = singbox_config::uses_xray(server);
    require_core_file(hooks_.singbox_path());
    if (needs_xray) {
        require_core_file(hooks_.xray_path());
    }
    // A start without an event still gets one, so the waits and checks below always have an event
    // to look at.
    const CancelEventPtr cancel = options.cancel ? options.cancel : std::make_shared<CancelEvent>();

    stop();
    interface_ = hooks_.physical_interface();
    username_ = kProxyUsername;
    password_ = random::token_urlsafe(kPasswordBytes);
    draw_ports();
    dns_server_ = options.dns_server;

    try {
        start_cores(server, needs_xray, bypass, *cancel);
    } catch (...) {
        stop();
        throw;
    }
}

void VpnEngine::draw_ports() {
    // The reservation refuses its own ports too, so the three come out distinct.
    const int socks = ports_.take(hooks_.free_local_port);
    health_port_ = ports_.take(hooks_.free_local_port);
    socks_port_ = socks;
    route_port_ = ports_.take(hooks_.free_local_port);
}

void VpnEngine::start_cores(const vless::VlessServer& server, bool needs_xray,
                            const split_tunnel::BypassLists& bypass, const CancelEvent& cancel) {
    // The check runs before the TUN core exists, so its traffic reaches the server directly
    // instead of being taken by the tunnel. A non-empty domain bypass list then forces IPv6 off,
    // whatever the check found.
    ipv6_enabled_ = needs_xray ? check_ipv6_through_xray(server, cancel)
                               : check_ipv6_through_capability_core(server, cancel);
    if (!bypass.domains.empty()) {
        ipv6_enabled_ = false;
    }
    if (cancel.is_set()) {
        throw InterruptedError();
    }

    const json::Json config = singbox_config::build_config(server, bypass,
                                                           {.socks_port = socks_port_,
                                                            .username = username_,
                                                            .password = password_,
                                                            .health_port = health_port_,
                                                            .interface_name = interface_->name,
                                                            .dns_server = dns_server_,
                                                            .ipv6_enabled = ipv6_enabled_,
                                                            .route_port = route_port_});
    tun_ = hooks_.start_core(hooks_.singbox_path(), config, "sing-box");
    // A failure here leaves tun_ set, so the caller's stop still closes the half-started core.
    tun_->wait_port(health_port_, cancel, kReadyTimeout);

    hooks_.log().info("Режим адресов: %s",
                      ipv6_enabled_ ? "IPv4 + IPv6" : "IPv4 (IPv6 не прошёл проверку)");
    if (cancel.is_set()) {
        throw InterruptedError();
    }
}

bool VpnEngine::check_ipv6_through_xray(const vless::VlessServer& server,
                                        const CancelEvent& cancel) {
    // One entry tagged "proxy": the Xray core listens on socks_port_ and forwards to the server,
    // then stays up as the tunnel's transport.
    const json::Json config = xray_config::build_xray_config(
        {{"proxy", socks_port_, server}}, interface_->name, username_, password_);
    transport_ = hooks_.start_core(hooks_.xray_path(), config, "xray");
    transport_->wait_port(socks_port_, cancel, kReadyTimeout);
    return hooks_.ipv6_supported(socks_port_, username_, password_, cancel);
}

bool VpnEngine::check_ipv6_through_capability_core(const vless::VlessServer& server,
                                                   const CancelEvent& cancel) {
    // Built with no bypass lists and no socks or route port. Its TUN inbound is then stripped, so
    // this core captures no system traffic.
    json::Json config = singbox_config::build_config(server, {},
                                                     {.username = username_,
                                                      .password = password_,
                                                      .health_port = health_port_,
                                                      .interface_name = interface_->name,
                                                      .dns_server = dns_server_});
    json::Json& inbounds = config["inbounds"];
    for (auto it = inbounds.begin(); it != inbounds.end();) {
        it = it->value("type", "") == "tun" ? inbounds.erase(it) : std::next(it);
    }

    const std::unique_ptr<TunnelCore> core =
        hooks_.start_core(hooks_.singbox_path(), config, "capability");
    try {
        core->wait_port(health_port_, cancel, kReadyTimeout);
        // Kept before the close, which may still fail the start.
        ipv6_enabled_ = hooks_.ipv6_supported(health_port_, username_, password_, cancel);
    } catch (...) {
        // The failure that ended the check is what the caller needs to see; the core is still
        // closed first, and a failure of that close is left to the core's own clean-up.
        try {
            core->close();
        } catch (...) {
        }
        throw;
    }
    core->close();
    return ipv6_enabled_;
}

void VpnEngine::stop() noexcept {
    std::vector<std::string> errors;
    // The TUN core goes first, since it forwards into the Xray core's SOCKS port.
    for (std::unique_ptr<TunnelCore>* field : {&tun_, &transport_}) {
        // The field is emptied before the close, so a core that throws is still dropped and
        // destroyed at the end of the iteration.
        const std::unique_ptr<TunnelCore> core = std::exchange(*field, nullptr);
        if (core == nullptr) {
            continue;
        }
        try {
            core->close();
        } catch (const std::exception& e) {
            errors.push_back(describe(e));
        } catch (...) {
            errors.emplace_back("unknown failure");
        }
    }
    // socks_port_ is left as it was, so socks_port() still reports the last drawn port after stop.
    health_port_ = 0;
    route_port_ = 0;
    // The cores are gone (or dropped): their ports may go to other cores of the process.
    ports_.release();
    if (errors.empty()) {
        return;
    }
    // Building or writing the warning may itself throw; this try keeps stop noexcept.
    try {
        std::string list = "[";
        for (std::size_t i = 0; i < errors.size(); ++i) {
            list += (i == 0 ? "" : ", ") + errors[i];
        }
        list += "]";
        hooks_.log().warning("Не удалось полностью очистить ресурсы: %s", list);
    } catch (...) {
        // Without a log the clean-up has still been done.
    }
}

}  // namespace orvantix::vpn_engine
