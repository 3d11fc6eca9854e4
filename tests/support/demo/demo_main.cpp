// The demo service as a program: runs the demo world until SIGINT or SIGTERM. It writes the
// program's environment file as "<folder>/service.env" once it serves, and every request it gets
// as one line of "<folder>/requests.log" ("METHOD path body"), so that a script can wait for them.
//   orvantix-demo-service <folder>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/demo/demo_service.h"

namespace demo = orvantix::testing::demo;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: orvantix-demo-service <folder>\n", stderr);
        return 2;
    }
    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path folder = argv[1];
    demo::DemoWorld world;
    std::ofstream log(folder / "requests.log", std::ios::app);
    {
        // Whole or not at all: a reader may be waiting for the file.
        const auto env = folder / "service.env";
        std::ofstream(folder / "service.env.part") << world.env_text();
        std::filesystem::rename(folder / "service.env.part", env);
    }

    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::size_t written = 0;
        while (!done.load()) {
            if (!world.service().wait_for_requests(written + 1, std::chrono::milliseconds(200)))
                continue;
            const auto requests = world.service().requests();
            for (; written < requests.size(); ++written) {
                const auto& r = requests[written];
                log << r.method << ' ' << r.path << ' ' << r.body << '\n' << std::flush;
            }
        }
    });
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    done = true;
    writer.join();
    return 0;
}
