// Reading JSON objects of growing size, as a settings file with many members or a large answer
// of the service: the time must grow linearly with the members, or as n log n with names chosen
// to share one std::hash value. Also the service's server list (with the allocations of one
// read) and the settings store's `get` over a large file, which reads and parses it whole.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json_text.h"
#include "colliding_names.h"
#include "foundation/runtime_support.h"

namespace {
std::size_t allocations = 0;  // the benchmarks run on one thread
}  // namespace

// Not inlined: the compiler would take the matching free for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

namespace fs = std::filesystem;

std::string object_text(int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        text += (i == 0 ? "\"" : ", \"") + std::string("key_") + std::to_string(i) + "\": \"v\"";
    }
    return text + "}";
}

void BM_ParseObject(benchmark::State& state) {
    const std::string text = object_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvantix::json::parse(text));
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseObject)
    ->RangeMultiplier(2)
    ->Range(10'000, 80'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The service's answer with `servers` links, VLESS and Hysteria2 in turn, and a few fields.
std::string server_list_text(int servers) {
    orvantix::json::Json links = orvantix::json::Json::array();
    for (int i = 0; i < servers; ++i) {
        const std::string n = std::to_string(i);
        const std::string host = "node" + n + ".example.net";
        links.push_back(
            i % 2 == 0
                ? "vless://0a1b2c3d-0000-4000-8000-" + std::to_string(100'000'000'000 + i) + "@" +
                      host + ":443?encryption=none&flow=xtls-rprx-vision&security=reality" +
                      "&sni=www.example.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-" +
                      "ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp#DE%20Frankfurt%20" + n
                : "hysteria2://p%40ss" + n + "@" + host + ":8443?obfs=salamander" +
                      "&obfs-password=secret&sni=" + host + "&insecure=0#Finland-Helsinki-" + n);
    }
    const orvantix::json::Json answer = {
        {"servers", links}, {"count", servers}, {"updated_at", "2026-12-18T01:00:00Z"}};
    return orvantix::json::dump(answer);
}

void BM_ParseServerList(benchmark::State& state) {
    const std::string text = server_list_text(static_cast<int>(state.range(0)));
    const std::size_t before = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvantix::json::parse(text));
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                  benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseServerList)->Arg(60)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// An object of 2^k members whose names all share one hash (second argument 1), against names of
// the same length with hashes of their own (0).
void BM_ParseCollidingNames(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    std::vector<std::string> names = orvantix::testing::colliding_names(bits);
    const auto one_hash = std::hash<std::string>{}(names[0]);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (state.range(1) == 0) {
            const std::string n = std::to_string(i);
            names[i].replace(0, n.size(), n);
        }
        if ((std::hash<std::string>{}(names[i]) == one_hash) != (state.range(1) == 1)) {
            state.SkipWithError("the names do not hash as meant");
            return;
        }
    }
    std::string text = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : ", ") + orvantix::json::dump(orvantix::json::Json(names[i])) + ": " +
                std::to_string(i);
    }
    text += "}";
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvantix::json::parse(text));
    }
    state.SetComplexityN(static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_ParseCollidingNames)
    ->ArgsProduct({{10, 12, 14, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_SettingsGetFromLargeFile(benchmark::State& state) {
    const fs::path dir =
        fs::temp_directory_path() / ("bench-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "settings.json";
    const std::string text = object_text(static_cast<int>(state.range(0)));
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    orvantix::runtime_support::Settings settings(file);
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.get("key_1"));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_SettingsGetFromLargeFile)->Arg(80'000)->Unit(benchmark::kMillisecond);

}  // namespace
