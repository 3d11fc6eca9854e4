#include "tunnel/port_reservation.h"

#include <mutex>
#include <set>

namespace orvantix::vpn_engine {

namespace {

struct Reserved {
    std::mutex mutex;
    std::set<int> ports;
};

// Never destroyed: a holder on a thread left running at exit may still release into it.
Reserved& reserved() {
    static Reserved* const instance = new Reserved;
    return *instance;
}

}  // namespace

PortReservation::~PortReservation() {
    release();
}

int PortReservation::take(const Draw& draw) {
    Reserved& all = reserved();
    ports_.reserve(ports_.size() + 1);  // so that a reserved port is never lost to a failed push
    for (;;) {
        const int port = draw();
        std::lock_guard lock(all.mutex);
        if (all.ports.insert(port).second) {
            ports_.push_back(port);
            return port;
        }
    }
}

void PortReservation::release() noexcept {
    Reserved& all = reserved();
    std::lock_guard lock(all.mutex);
    for (const int port : ports_) {
        all.ports.erase(port);
    }
    ports_.clear();
}

bool port_reserved(int port) {
    Reserved& all = reserved();
    std::lock_guard lock(all.mutex);
    return all.ports.contains(port);
}

}  // namespace orvantix::vpn_engine
