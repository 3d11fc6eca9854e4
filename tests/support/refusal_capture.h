// Catches what platform::read_own_file tells its refusal log, for the scope.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/own_file.h"

namespace orvantix::testing {

class RefusalCapture {
  public:
    using Told = std::vector<std::pair<std::string, std::string>>;  // file, reason

    RefusalCapture() {
        take();  // nothing left from an earlier scope
        platform::set_refusal_log(&note);
    }
    ~RefusalCapture() { platform::set_refusal_log(nullptr); }
    RefusalCapture(const RefusalCapture&) = delete;
    RefusalCapture& operator=(const RefusalCapture&) = delete;

    // Everything told since the last call.
    Told take() {
        std::lock_guard lock(mu());
        return std::exchange(told(), {});
    }

  private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static Told& told() {
        static Told t;
        return t;
    }
    static void note(const std::string& file, const std::string& reason) noexcept {
        std::lock_guard lock(mu());
        told().emplace_back(file, reason);
    }
};

}  // namespace orvantix::testing
