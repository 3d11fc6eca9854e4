// Cost of redacting one line: every core output line and every log record pays it.
#include <benchmark/benchmark.h>

#include "foundation/runtime_support.h"

namespace {

// A typical core output line with a timestamp, a level and an outbound address but no link,
// password pair or UUID, so it times the pass over a line of the most common shape.
void BM_RedactPlainLine(benchmark::State& state) {
    const std::string line =
        "+0300 2024-03-05 07:08:09 INFO [1234567890 12ms] outbound/vless[proxy]: outbound "
        "connection to 203.0.113.7:443";
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvantix::runtime_support::redact(line));
    }
}
BENCHMARK(BM_RedactPlainLine);

// The same pass over a line that carries a vless link with its UUID and query, a password= pair
// and a second bare copy of the UUID.
void BM_RedactLineWithSecrets(benchmark::State& state) {
    const std::string line =
        "start vless://123e4567-e89b-12d3-a456-426614174000@203.0.113.7:443?security=reality"
        "&pbk=abc#name password=hunter2 id 123e4567-e89b-12d3-a456-426614174000";
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvantix::runtime_support::redact(line));
    }
}
BENCHMARK(BM_RedactLineWithSecrets);

}  // namespace
