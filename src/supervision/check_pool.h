// The probing pool of one test run: a few threads that only measure, and the run's own thread
// that takes each outcome as it comes.
#pragma once

#include <cstddef>
#include <functional>

#include "supervision/server_result.h"

namespace orvantix::server_tester {

using MeasureFn = std::function<ServerResult(std::size_t index)>;
using TakeFn = std::function<void(std::size_t index, ServerResult result)>;

// Runs `measure` for every index below `count` on at most `threads` threads of its own, taken in
// index order, and calls `take` on the calling thread for each outcome in the order the
// measurements end. Every measurement runs to its end and every pool thread is joined before
// this returns, also when a measurement or `take` throws; the first such failure then passes on
// (later outcomes are no longer taken).
void measure_in_pool(std::size_t count, std::size_t threads, const MeasureFn& measure,
                     const TakeFn& take);

}  // namespace orvantix::server_tester
