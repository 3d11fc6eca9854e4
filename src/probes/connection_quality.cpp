/*
 * Keeps a sliding window of the last five health results of one connection and turns each new
 * result into a verdict with latency figures. record stores the new sample, trims the window,
 * gathers the successful latencies and picks the verdict, letting the newest result outrank the
 * history. The anonymous helpers read report numbers and take the median.
 */
#include "probes/connection_quality.h"

#include <algorithm>
#include <vector>

#include "base/clock.h"

namespace orvantix::connection_quality {

namespace {

// The threshold in milliseconds at and above which a latency, or a routed check's total, counts as
// slow.
constexpr double kSlowMs = 1500;

// An absent key and a value that is not a number both give nullopt, so callers fall back to their
// own defaults.
std::optional<double> number(const json::Json& report, const char* key) {
    const auto it = report.find(key);
    if (it == report.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}

// The median, the mean of the middle pair for an even count, rounded halves to even.
std::int64_t median(std::vector<std::int64_t> values) {
    // Example: {40, 10, 30, 20} sorts to 10 20 30 40, mid is 2, giving (20 + 30) / 2 = 25; {10,
    // 11} gives 10.5, rounded to the even 10.
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) {
        return values[mid];
    }
    return round_half_even((static_cast<double>(values[mid - 1]) + values[mid]) / 2.0);
}

}  // namespace

json::Json ConnectionQuality::record(const net_probe::Health& health) {
    const json::Json report =
        health.probe && !health.probe->empty() ? *health.probe : json::Json::object();
    // A report without a numeric attempts counts as one attempt, so that alone never marks the
    // window unstable.
    Sample sample{health.ok, health.ms, std::nullopt, number(report, "attempts").value_or(1)};
    // A total_ms that is present but not a number leaves total empty rather than falling back to
    // ms.
    if (report.contains("total_ms")) {
        sample.total = number(report, "total_ms");
    } else if (health.ms) {
        sample.total = static_cast<double>(*health.ms);
    }
    samples_.push_back(sample);
    if (samples_.size() > kWindow) {
        samples_.pop_front();
    }

    std::vector<std::int64_t> latencies;
    bool recent_issue = false;
    for (const Sample& s : samples_) {
        if (s.ok && s.ms) {
            latencies.push_back(*s.ms);
        }
        // Every sample still in the window, the new one included, can mark it unstable; five clean
        // results in a row clear the mark.
        recent_issue = recent_issue || !s.ok || s.attempts > 1 || (s.total && *s.total >= kSlowMs);
    }
    // Only the newest result decides slowness; older slow samples show only through their total,
    // as instability.
    const bool slow = health.ms && *health.ms >= kSlowMs;

    // The first match wins: a failed result is unavailable whatever the history; a 1600 ms success
    // is slow even when the window is also unstable; an ok result with no latency anywhere in the
    // window is unknown.
    const char* quality = !health.ok           ? "unavailable"
                          : slow               ? "slow"
                          : recent_issue       ? "unstable"
                          : !latencies.empty() ? "good"
                                               : "unknown";
    json::Json out = json::Json::object();
    out["quality"] = quality;
    out["typical_ms"] = latencies.empty() ? json::Json() : json::Json(median(latencies));
    out["peak_ms"] = latencies.empty()
                         ? json::Json()
                         : json::Json(*std::max_element(latencies.begin(), latencies.end()));
    out["quality_samples"] = samples_.size();
    out["probe"] = report;
    return out;
}

}  // namespace orvantix::connection_quality
