// The main of the benchmarks that talk to servers on loopback: a peer that goes away while a TLS
// library writes must end that write with an error, not the program with SIGPIPE.
#include <benchmark/benchmark.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
