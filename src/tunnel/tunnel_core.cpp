/*
 * Wraps a ManagedCore behind the TunnelCore interface, so the engine reaches a running core only
 * through that interface; each virtual call forwards unchanged to the owned ManagedCore.
 */
#include "tunnel/tunnel_core.h"

#include "tunnel/managed_core.h"

namespace orvantix::vpn_engine {

namespace {

class ManagedTunnelCore final : public TunnelCore {
  public:
    ManagedTunnelCore(const std::filesystem::path& executable, const json::Json& config,
                      const std::string& name)
        : core_(executable, config, name) {}

    bool running() override { return core_.running(); }
    void wait_port(int port, const CancelEvent& cancel, double timeout) override {
        core_.wait_port(port, cancel, timeout);
    }
    void close() override { core_.close(); }

  private:
    // Built from the executable, configuration and name in the constructor and owned for the
    // wrapper's lifetime.
    ManagedCore core_;
};

}  // namespace

std::unique_ptr<TunnelCore> start_managed_core(const std::filesystem::path& executable,
                                               const json::Json& config, const std::string& name) {
    return std::make_unique<ManagedTunnelCore>(executable, config, name);
}

}  // namespace orvantix::vpn_engine
