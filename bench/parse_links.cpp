// Parsing a service's server list: 10,000 links of mixed kinds through parse_many; one link with
// a growing query; and the links of subscription texts of growing size. The last two must grow
// linearly.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/vless.h"

namespace {

// Builds `count` links by cycling through six shapes on i % 6. The generator's fixed seed of 7
// gives the same names and ports on every run, so runs stay comparable.
std::vector<std::string> make_links(std::size_t count) {
    // Display names for the fragment: percent-escaped ones, plain ones, one with a literal space
    // and an empty one, so the name handling meets each of these cases.
    static const char* const names[] = {
        "ORVANTIX%20DE%20FRA%201",
        "NL-AMS-2",
        "%D0%A1%D0%A8%D0%90%20LGA",
        "Hong_Kong_HKG",
        "orvanet%20PL%20WAW",
        "Node%207",
        "Finland-Helsinki",
        "TR%20IST%20test",
        "Moscow-Tallinn",
        "%F0%9F%87%B8 SG",
        "",
        "Server%20at%20home",
    };
    std::mt19937 random(7);
    std::vector<std::string> links;
    links.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string host = "node" + std::to_string(i) + ".example.net";
        const std::string name = names[random() % std::size(names)];
        // 1024 + random() % 60000 gives 1024 to 61023, so these ports are always in the valid
        // range.
        const std::string port = std::to_string(1024 + random() % 60000);
        // Shapes 0 to 4 each take one sixth of the links, and the default branch takes i = 5, 11,
        // 17 and so on; for 10,000 links that is 1,666 of them.
        switch (i % 6) {
            case 0:
                links.push_back(
                    "vless://0a1b2c3d-0000-4000-8000-" + std::to_string(100000000000 + i) + "@" +
                    host + ":" + port +
                    "?encryption=none&flow=xtls-rprx-vision&security=reality"
                    "&sni=www.example.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-"
                    "ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp&headerType=none#" +
                    name);
                break;
            case 1:
                // The path is escaped twice, so a single decoding pass leaves "%2Fws%3Fed%3D2048"
                // rather than a plain path.
                links.push_back(
                    "vless://id" + std::to_string(i) + "@" + host + ":443?type=ws&path=" +
                    "%252Fws%253Fed%253D2048&host=cdn.example.com&security=tls#" + name);
                break;
            case 2:
                links.push_back("hy2://p%40ss" + std::to_string(i) + "@" + host + ":" + port +
                                "?obfs=salamander&obfs-password=secret&sni=" + host +
                                "&insecure=0#" + name);
                break;
            case 3:
                // A bracketed IPv6 host; i % 9999 keeps the last group at four digits or fewer.
                links.push_back("hysteria2://pw@[2001:db8::" + std::to_string(i % 9999) +
                                "]:" + port + "#" + name);
                break;
            case 4:
                // The gRPC shape carries no port at all.
                links.push_back("vless://id@" + host + "?type=grpc&serviceName=svc&mode=gun#" +
                                name);
                break;
            default:
                // Links that are left out: another scheme, a bad port, missing data.
                links.push_back(i % 3 == 0   ? "ss://YWVzOnBhc3M@" + host + ":8388#" + name
                                : i % 3 == 1 ? "vless://id@" + host + ":99999#" + name
                                             : "vless://" + host + "#" + name);
                break;
        }
    }
    return links;
}

// The 10,000 links are built once, outside the timed loop. Items processed counts links, so the
// report reads as links per second.
void BM_ParseMany(benchmark::State& state) {
    const std::vector<std::string> links = make_links(10'000);
    for (auto _ : state) {
        auto servers = orvantix::vless::parse_many(links);
        benchmark::DoNotOptimize(servers);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(links.size()));
}
BENCHMARK(BM_ParseMany)->Unit(benchmark::kMillisecond);

// One link whose query holds `range(0)` distinct names: the time must grow linearly.
void BM_ParseLongQuery(benchmark::State& state) {
    // The same name appears first and last, around the growing middle.
    std::string link = "vless://id@host.example.net:443?sni=first";
    for (int64_t i = 0; i < state.range(0); ++i) {
        // Every added parameter has a name of its own: p0=0, p1=1 and so on.
        link += "&p" + std::to_string(i) + "=" + std::to_string(i);
    }
    link += "&sni=last#name";
    for (auto _ : state) {
        auto server = orvantix::vless::parse_vless_url(link);
        benchmark::DoNotOptimize(server);
    }
    state.SetComplexityN(state.range(0));
}
// Complexity() with no argument lets the library fit the curve over sizes that span a factor of
// 100.
BENCHMARK(BM_ParseLongQuery)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_ExtractLinks(benchmark::State& state) {
    std::string text;
    // The links are joined with CRLF into one text, like a subscription body; building it stays
    // outside the timing.
    for (const std::string& link : make_links(static_cast<std::size_t>(state.range(0)))) {
        text += link + "\r\n";
    }
    for (auto _ : state) {
        auto links = orvantix::vless::extract_vless_links(text);
        benchmark::DoNotOptimize(links);
    }
    state.SetComplexityN(state.range(0));
    // Items count every generated line of the text, including the sixth-kind links.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExtractLinks)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(100000)->Complexity();

}  // namespace
