// What the supervisor's operations and its worker thread share. The thread holds a reference of
// its own, so all of it outlives a ConnectionManager whose close gave up on the worker.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel_event.h"
#include "base/json_text.h"
#include "foundation/runtime_support.h"
#include "foundation/vless.h"
#include "supervision/connection_manager.h"
#include "tunnel/engine.h"

namespace orvantix::connection_manager {

// One connect request, never changed once made. "Current" is pointer identity with the
// supervisor's `request`: an equal request made later is another request.
struct Request {
    vless::VlessServer server;
    bool bypass = false;
    CancelEventPtr cancel = std::make_shared<CancelEvent>();
    std::vector<vless::VlessServer> candidates;
    std::string region;
};
using RequestPtr = std::shared_ptr<const Request>;

struct ConnectionManager::Shared {
    Shared(std::shared_ptr<vpn_engine::Engine> engine, HeartbeatFn heartbeat,
           ManagerOptions options);

    // Merges `changes` into the state while `request` is current; drops them otherwise.
    void publish(const RequestPtr& request, const json::Json& changes);
    // Ends `request`, if still current, because the sign-in is gone.
    void auth_lost(const RequestPtr& request);
    // disconnect's changes; the caller holds `mutex`.
    void drop_request_locked();

    // The body of "vpn-lifecycle" (connection_manager_worker.cpp). Never throws.
    void work() noexcept;

    const std::shared_ptr<vpn_engine::Engine> engine;
    const HeartbeatFn heartbeat;
    const ManagerOptions options;  // health and clock filled in
    runtime_support::Logger& log;

    // Guards request, closed and state. Never held while calling out (engine, heartbeat,
    // health, prepare, on_success, the log).
    std::mutex mutex;
    std::condition_variable wake;  // connect, disconnect and close wake the idle worker
    RequestPtr request;
    bool closed = false;
    json::Json state;

    // Set by the worker as its last step; close's timed join waits for it.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
};

}  // namespace orvantix::connection_manager
