#include "base/clock.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace orvantix {

std::int64_t round_half_even(double value) {
    // nearbyint follows the current rounding mode; the client never changes it from to-nearest,
    // but make the rule independent of that.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(value);
    std::fesetround(saved);
    return static_cast<std::int64_t>(r);
}

std::int64_t latency_ms(SteadyClock::time_point start, SteadyClock::time_point end) {
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    return std::max<std::int64_t>(1, round_half_even(ms));
}

std::int64_t latency_ms(SteadyClock::time_point start) {
    return latency_ms(start, SteadyClock::now());
}

}  // namespace orvantix
