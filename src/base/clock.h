// Rounding and latency rules: halves to even, integer milliseconds on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvantix {

using SteadyClock = std::chrono::steady_clock;

// Nearest integer, halves to even (2.5 -> 2, 3.5 -> 4, -0.5 -> 0).
std::int64_t round_half_even(double value);

// Milliseconds from `start` to `end`, halves to even, at least 1.
std::int64_t latency_ms(SteadyClock::time_point start, SteadyClock::time_point end);
std::int64_t latency_ms(SteadyClock::time_point start);

}  // namespace orvantix
