// A thread of its own in a new network namespace with its loopback up. Sockets made by work run
// there belong to that namespace for their whole life, and threads started there inherit it, so
// tests can use addresses that must never be reached from the machine's own namespace.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvantix::testing {

class PrivateNetns {
  public:
    // A new namespace, or nullptr with the reason in `why_not` when this process may not make
    // one (it needs CAP_SYS_ADMIN and the `ip` command).
    static std::unique_ptr<PrivateNetns> create(std::string* why_not);
    ~PrivateNetns();
    PrivateNetns(const PrivateNetns&) = delete;
    PrivateNetns& operator=(const PrivateNetns&) = delete;

    // Runs `fn` on the namespace's thread and waits for it; its exception passes to the caller.
    void run(const std::function<void()>& fn);
    // Runs the `ip` command inside the namespace with these arguments; throws when it fails.
    void ip(const std::vector<std::string>& args);

  private:
    PrivateNetns() = default;
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace orvantix::testing
