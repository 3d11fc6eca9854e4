// Stands where the client stands beside the launcher.
//
// Started by the user with "--autostart enable" or "--autostart disable", it switches autostart
// as the page does and prints the answer; with "--autostart get" it prints the page's state, and
// with "--autostart repair" it runs the repair of the start first. Otherwise, started by the
// user, it asks for network rights as the client does (vpn_engine's relaunch_as_admin) and prints
// "answer=true" or "answer=false", then "reason=" and the launcher's own reason when it refused by
// itself, then "running" to show that it goes on. Started by the restart
// (ORVANTIX_VPN_RESTARTED=1), or by the launcher at logon without rights (ORVANTIX_VPN_NO_RIGHTS
// set), it writes what it runs as into "restarted" in its data folder and ends: its ids, whether it
// counts as having rights (through its core host), its capability sets, whether the session bus of
// its environment takes it (a user's bus refuses root), its arguments and its whole environment.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime_support.h"
#include "platform/core_host.h"
#include "platform/elevation.h"
#include "platform/logon_start.h"
#include "shell/autostart.h"
#include "tunnel/core_support.h"

namespace {

std::string capability_lines() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string out;
    while (std::getline(status, line)) {
        if (line.starts_with("Cap")) {
            out += line + "\n";
        }
    }
    return out;
}

// "connected", or the bus's error.
std::string session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        return message;
    }
    g_object_unref(bus);
    return "connected";
}

int report(int argc, char** argv) {
    std::ostringstream out;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);
    out << "uid=" << ruid << "," << euid << "," << suid << "\n"
        << "gid=" << rgid << "," << egid << "," << sgid << "\n"
        << "admin=" << (orvantix::platform::is_admin() ? "true" : "false") << "\n"
        << capability_lines() << "session_bus=" << session_bus() << "\n";
    for (int i = 1; i < argc; ++i) {
        out << "arg=" << argv[i] << "\n";
    }
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        variables.emplace_back(*e);
    }
    std::sort(variables.begin(), variables.end());
    for (const auto& v : variables) {
        out << "env=" << v << "\n";
    }
    const auto folder = orvantix::runtime_support::data_dir();
    {
        std::ofstream file(folder / "restarted.tmp");
        file << out.str();
        if (!file.flush()) {
            return 1;
        }
    }
    return std::rename((folder / "restarted.tmp").c_str(), (folder / "restarted").c_str()) == 0 ? 0
                                                                                                : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // As the client does: its rights are its core host's.
    orvantix::platform::adopt_core_host();
    if (orvantix::runtime_support::started_by_restart() ||
        std::getenv(orvantix::platform::kNoRightsEnv) != nullptr) {
        return report(argc, argv);
    }
    if (argc == 3 && std::strcmp(argv[1], "--autostart") == 0) {
        const std::string_view verb = argv[2];
        if (verb == "repair") {
            orvantix::autostart::fix_autostart();
        }
        const auto answer = verb == "get" || verb == "repair"
                                ? orvantix::autostart::get_autostart_result()
                                : orvantix::autostart::set_autostart_result(verb == "enable");
        std::printf("%s\n", orvantix::json::dump(answer).c_str());
        return 0;
    }
    std::string launcher_reason;
    const bool answer = orvantix::vpn_engine::relaunch_as_admin(&launcher_reason);
    std::printf("answer=%s\n", answer ? "true" : "false");
    if (!launcher_reason.empty()) {
        std::printf("reason=%s\n", launcher_reason.c_str());
    }
    std::printf("running\n");
    return 0;
}
