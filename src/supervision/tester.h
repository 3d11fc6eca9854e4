// The server tester as the script bridge uses it. ServerTester is the real one; bridge tests put
// a fake in its place.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel_event.h"
#include "base/json_text.h"
#include "foundation/vless.h"
#include "supervision/server_result.h"

namespace orvantix::server_tester {

// A copy of the tester's state taken under its lock.
struct TesterSnapshot {
    bool running = false;   // the test thread exists and is alive
    ServerResults results;  // identity -> result, in the order they were stored
    std::string error;      // empty, or the failure text of a test that failed as a whole
    std::size_t checked = 0;

    // {"running", "results" (identity -> result record), "error", "checked"}.
    json::Json to_json() const;
};

// A result record as the page sees it: {"ms", "available", "passed", "attempts", "detail"}, the
// incompatible record only {"ms": null, "available": false, "detail"}.
json::Json to_json(const ServerResult& result);

class Tester {
  public:
    virtual ~Tester() = default;

    // Starts a test of `servers` on the tester's thread, or does nothing (a test is running; or,
    // without `force`, the same identities in the same order were tested and that test ended
    // less than 60 seconds ago). Returns at once.
    virtual void start(const std::vector<vless::VlessServer>& servers, bool force = false) = 0;
    virtual TesterSnapshot snapshot() = 0;
    // Stores each of `results` under its identity (replacing an earlier one), under the lock.
    virtual void merge(const ServerResults& results) = 0;
    // Cancels a running test and waits a bounded time for its thread (shut-down).
    virtual void close() = 0;
    // Tests `servers` on the calling thread and returns when the test has ended: every result
    // stored as its measurement ends, none once `cancel` is set; a failure of the test as a whole
    // is logged and kept as the snapshot's error, never thrown. Clears nothing beforehand.
    virtual void run_on_this_thread(const std::vector<vless::VlessServer>& servers,
                                    const CancelEvent& cancel) = 0;
};

// Makes a fresh tester, as a connect-time test needs a private one.
using TesterFactory = std::function<std::unique_ptr<Tester>()>;

}  // namespace orvantix::server_tester
