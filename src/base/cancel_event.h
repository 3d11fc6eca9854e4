// A thread-safe flag with a timed wait, passed from the supervisor down to every long step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvantix {

class CancelEvent {
  public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until the flag is set or `timeout` passes; returns whether it is set.
    bool wait(std::chrono::duration<double> timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

using CancelEventPtr = std::shared_ptr<CancelEvent>;

}  // namespace orvantix
