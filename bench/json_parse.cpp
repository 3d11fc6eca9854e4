// Reading JSON objects of growing size, as a settings file with many members or a large answer
// of the service: the time must grow linearly with the members. Also the settings store's `get`
// over such a file, which reads and parses it whole.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json_text.h"
#include "foundation/runtime_support.h"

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
