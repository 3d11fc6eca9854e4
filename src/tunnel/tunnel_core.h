// One core process as the tunnel engine drives it. The engine sees its cores only through this
// face, so that another kind of core (a fake in tests) can stand in for the managed one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/cancel_event.h"
#include "base/json_text.h"

namespace orvantix::vpn_engine {

class TunnelCore {
  public:
    virtual ~TunnelCore() = default;

    // True while the process exists and has not exited. Never waits.
    virtual bool running() = 0;
    // Returns once the core accepts connections on the loopback `port`; fails with
    // InterruptedError when `cancel` is set, RuntimeFailure when the core exits or never listens
    // within `timeout` seconds. Never closes the core.
    virtual void wait_port(int port, const CancelEvent& cancel, double timeout) = 0;
    // Ends the process and frees everything; any number of calls. May fail (OsError).
    virtual void close() = 0;
};

// Starts `executable` as a managed core (its own folder, job, output log and thread) on `config`
// under the core name `name`. Returns once the process runs; fails as the managed core does.
std::unique_ptr<TunnelCore> start_managed_core(const std::filesystem::path& executable,
                                               const json::Json& config, const std::string& name);

}  // namespace orvantix::vpn_engine
