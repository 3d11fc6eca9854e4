/*
 * Drives ConnectionQuality::record with scripted Health results and compares the JSON that the
 * last call returns. The helpers build passing results with or without a latency, failures with
 * and without one, and routed results carrying a probe report; repeat appends copies after a head.
 * The tables pin down the verdict rules, the five-record window, and the typical latency, a median
 * rounded half to even.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "probes/connection_quality.h"

namespace orvantix::connection_quality {
namespace {

using net_probe::Health;

Health pass(std::int64_t ms) {
    return Health(true, ms);
}
Health pass_without_ms() {
    return Health(true);
}
Health fail() {
    return Health(false, std::nullopt, "Сервер не передаёт данные");
}
// The DNS probe failed after the HTTPS probe passed: the latency stays on the result.
Health dns_fail(std::int64_t ms) {
    return Health(false, ms, "DNS не отвечает");
}
// The report mirrors the routed probe's keys. Per the table, attempts above 1, or a total_ms of
// 1500 or more, turns an otherwise good verdict unstable.
Health routed(std::int64_t ms, std::int64_t total, int attempts) {
    json::Json report = json::Json::object();
    report["ms"] = ms;
    report["target"] = "cp.cloudflare.com";
    report["total_ms"] = total;
    report["attempts"] = attempts;
    return Health(true, ms, "", report);
}
// The head stays the oldest record, and the times copies of h follow it.
std::vector<Health> repeat(std::vector<Health> head, const Health& h, int times) {
    head.insert(head.end(), static_cast<std::size_t>(times), h);
    return head;
}

struct Case {
    const char* name;
    std::vector<Health> results;
    std::string last;  // what the last record returns
};

TEST(ConnectionQuality, VerdictsAndFigures) {
    const std::string report100 =
        R"({"ms": 100, "target": "cp.cloudflare.com", "total_ms": 150, "attempts": 2})";
    // Rules read off the table. A failed latest record gives unavailable. A failure, or a latency
    // of 1500 or more, elsewhere in the last five records gives unstable. A latest latency of 1500
    // or more gives slow. Latencies come only from passing results. Example: pass(100), pass(1500)
    // gives the median (100 + 1500) / 2 = 800 and a peak of 1500.
    const Case cases[] = {
        {"first result",
         {pass(200)},
         R"({"quality": "good", "typical_ms": 200, "peak_ms": 200, "quality_samples": 1, "probe": {}})"},
        {"1500 is slow",
         {pass(100), pass(1500)},
         R"({"quality": "slow", "typical_ms": 800, "peak_ms": 1500, "quality_samples": 2, "probe": {}})"},
        {"1499 is not",
         {pass(1499)},
         R"({"quality": "good", "typical_ms": 1499, "peak_ms": 1499, "quality_samples": 1, "probe": {}})"},
        {"failure wins over everything",
         {pass(100), pass(300), fail()},
         R"({"quality": "unavailable", "typical_ms": 200, "peak_ms": 300, "quality_samples": 3, "probe": {}})"},
        {"failed result with a latency adds no latency",
         {pass(100), dns_fail(300)},
         R"({"quality": "unavailable", "typical_ms": 100, "peak_ms": 100, "quality_samples": 2, "probe": {}})"},
        {"failure four results ago", repeat({fail()}, pass(100), 4),
         R"({"quality": "unstable", "typical_ms": 100, "peak_ms": 100, "quality_samples": 5, "probe": {}})"},
        {"failure pushed out of the window", repeat({fail()}, pass(100), 5),
         R"({"quality": "good", "typical_ms": 100, "peak_ms": 100, "quality_samples": 5, "probe": {}})"},
        {"a slow result keeps fast ones unstable", repeat({pass(1600)}, pass(100), 4),
         R"({"quality": "unstable", "typical_ms": 100, "peak_ms": 1600, "quality_samples": 5, "probe": {}})"},
        {"... until it leaves", repeat({pass(1600)}, pass(100), 5),
         R"({"quality": "good", "typical_ms": 100, "peak_ms": 100, "quality_samples": 5, "probe": {}})"},
        {"second endpoint needed",
         {routed(100, 150, 2)},
         R"({"quality": "unstable", "typical_ms": 100, "peak_ms": 100, "quality_samples": 1, "probe": )" +
             report100 + "}"},
        {"slow routed check in total",
         {routed(100, 1500, 1)},
         R"({"quality": "unstable", "typical_ms": 100, "peak_ms": 100, "quality_samples": 1, "probe": {"ms": 100, "target": "cp.cloudflare.com", "total_ms": 1500, "attempts": 1}})"},
        {"clean routed check",
         {routed(100, 1499, 1)},
         R"({"quality": "good", "typical_ms": 100, "peak_ms": 100, "quality_samples": 1, "probe": {"ms": 100, "target": "cp.cloudflare.com", "total_ms": 1499, "attempts": 1}})"},
        {"an empty report is no report",
         {Health(true, 100, "", json::Json::object())},
         R"({"quality": "good", "typical_ms": 100, "peak_ms": 100, "quality_samples": 1, "probe": {}})"},
        {"no latency at all",
         {pass_without_ms()},
         R"({"quality": "unknown", "typical_ms": null, "peak_ms": null, "quality_samples": 1, "probe": {}})"},
        {"only failures",
         {fail(), dns_fail(200)},
         R"({"quality": "unavailable", "typical_ms": null, "peak_ms": null, "quality_samples": 2, "probe": {}})"},
        {"sixth record",
         {pass(900), pass(100), pass(100), pass(100), pass(100), pass(120)},
         R"({"quality": "good", "typical_ms": 100, "peak_ms": 120, "quality_samples": 5, "probe": {}})"},
    };
    for (const Case& c : cases) {
        // A fresh window per case, since records accumulate across calls.
        ConnectionQuality window;
        json::Json last;
        for (const Health& h : c.results) {
            last = window.record(h);
        }
        EXPECT_EQ(json::dump(last), c.last) << c.name;
    }
}

TEST(ConnectionQuality, MedianRoundsHalvesToEven) {
    // Even counts round halves to the even neighbour: 151.5 becomes 152 and 150.5 becomes 150. The
    // sorted 100, 201, 300, 400 gives 250.5, which becomes 250. Likewise 7.5 becomes 8 and 2.5
    // becomes 2. Odd counts take the middle value as it is, so 5, 1, 4, 2, 3 gives 3.
    const std::pair<std::vector<std::int64_t>, std::int64_t> cases[] = {
        {{100, 203}, 152},
        {{100, 201}, 150},
        {{101, 302}, 202},
        {{100, 300, 120}, 120},
        {{400, 100, 300, 201}, 250},
        {{5, 1, 4, 2, 3}, 3},
        {{7, 7, 8, 8}, 8},
        {{1, 2}, 2},
        {{2, 3}, 2},
    };
    for (const auto& [latencies, typical] : cases) {
        ConnectionQuality window;
        json::Json last;
        for (const std::int64_t ms : latencies) {
            last = window.record(pass(ms));
        }
        // The dumped latencies name the failing case.
        EXPECT_EQ(last["typical_ms"], typical) << json::dump(json::Json(latencies));
    }
}

}  // namespace
}  // namespace orvantix::connection_quality
