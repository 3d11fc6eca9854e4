// Loopback ports handed to this process's cores. A free port is released before its number is
// returned, so two cores started at the same time (the page's server test, the connect-time test
// and the tunnel) could be given the same port: one would fail to bind, or a probe would reach
// the other's core. A reservation keeps every port it handed out away from every other holder in
// the process until its core is closed and the holder releases it.
#pragma once

#include <functional>
#include <vector>

namespace orvantix::vpn_engine {

// One holder's ports. Used by one thread at a time; the process-wide set behind it is locked.
class PortReservation {
  public:
    using Draw = std::function<int()>;

    PortReservation() = default;
    // Releases every port still held.
    ~PortReservation();
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;

    // Calls `draw` (free_local_port or a stand-in) until it gives a port that no holder of this
    // process has reserved, this one included; reserves it and returns it. The failures of
    // `draw` pass on.
    int take(const Draw& draw);

    // Frees every port this holder took; call it once the cores using them are closed.
    void release() noexcept;

    // The ports held, in the order taken.
    const std::vector<int>& ports() const { return ports_; }

  private:
    std::vector<int> ports_;
};

// Whether any holder in the process has reserved `port`.
bool port_reserved(int port);

}  // namespace orvantix::vpn_engine
