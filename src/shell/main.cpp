// The program's entry.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/core_host.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    // Before any thread or child: the launcher's link to the core host must reach no child.
    orvantix::platform::adopt_core_host();
    // Writes to a closed peer must fail with EPIPE, never end the program.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = orvantix::startup::run_process(argc, argv);
    // Page calls, the supervisor's and the tester's threads may still run after the shut-down:
    // end here, without destructors under them. The log writes every record at once.
    std::fflush(nullptr);
    std::_Exit(status);
}
