#include "base/cancel_event.h"

namespace orvantix {

void CancelEvent::set() {
    // Notified under the lock: whoever sees the flag may destroy the event at once, so the
    // setter must be done with the condition variable before the flag can be seen.
    std::lock_guard lock(mutex_);
    flag_ = true;
    cv_.notify_all();
}

void CancelEvent::clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
}

bool CancelEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool CancelEvent::wait(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(mutex_);
    if (timeout.count() <= 0) {
        return flag_;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    cv_.wait_until(lock, deadline, [this] { return flag_; });
    return flag_;
}

}  // namespace orvantix
