// The program's entry. So far it runs the packaging smoke test; the client's own start-up comes
// with the client's window.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>

#include "shell/packaging_smoke.h"

int main(int argc, char** argv) {
    // Writes to a closed peer must fail with EPIPE, never end the program.
    std::signal(SIGPIPE, SIG_IGN);
    const bool smoke_test = std::any_of(argv + 1, argv + argc, [](const char* arg) {
        return std::string_view(arg) == "--smoke-test";
    });
    if (!smoke_test) {
        std::fputs("orvantix-vpn: the window of the client arrives later; only --smoke-test runs\n",
                   stderr);
        return 1;
    }
    try {
        orvantix::packaging_smoke::run();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvantix-vpn: %s\n", e.what());
    } catch (...) {
        std::fputs("orvantix-vpn: unknown error\n", stderr);
    }
    return 1;
}
