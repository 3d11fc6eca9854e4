// The quality of one connection attempt, judged from its last five health results. Availability
// and latency are judged apart: a slow success shows as slow, and a failure, a second endpoint or
// a slow routed check a moment ago shows as unstable while it stays in the window.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/json_text.h"
#include "probes/health.h"

namespace orvantix::connection_quality {

// One window per connection attempt, used by one thread.
class ConnectionQuality {
  public:
    static constexpr std::size_t kWindow = 5;

    // Adds `health` (its ok, ms and probe), dropping the oldest sample beyond five, and returns
    // {"quality", "typical_ms", "peak_ms", "quality_samples", "probe"}: the verdict
    // ("unavailable", "slow", "unstable", "good" or "unknown"), the median (halves to even) and
    // the largest of the successful latencies in the window (null when there is none), the
    // number of samples, and the health result's report ({} when it has none).
    json::Json record(const net_probe::Health& health);

  private:
    struct Sample {
        bool ok;
        std::optional<std::int64_t> ms;
        std::optional<double> total;  // the routed check's total time, else `ms`
        double attempts;
    };
    std::deque<Sample> samples_;
};

}  // namespace orvantix::connection_quality
