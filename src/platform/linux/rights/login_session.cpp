#include "platform/login_session.h"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace orvantix::platform {

namespace {

struct Freed {
    char* text = nullptr;
    ~Freed() { std::free(text); }
};

}  // namespace

bool in_local_active_session() noexcept {
    // The session of this very process, as polkitd finds the session of the process it is asked
    // about.
    Freed session;
    if (::sd_pid_get_session(0, &session.text) < 0 || session.text == nullptr) {
        return false;
    }
    // polkitd's "local" is a session on a seat.
    Freed seat;
    if (::sd_session_get_seat(session.text, &seat.text) < 0 || seat.text == nullptr) {
        return false;
    }
    return ::sd_session_is_active(session.text) > 0;
}

}  // namespace orvantix::platform
