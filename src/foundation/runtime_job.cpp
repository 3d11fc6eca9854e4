#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "foundation/runtime_support.h"
#include "platform/named_mutex.h"

namespace orvantix::runtime_support {

WindowsJob::WindowsJob() {
    try {
        handle_.emplace();
    } catch (const std::exception&) {
        throw OsError("Не удалось создать группу процессов VPN");
    }
}

WindowsJob::~WindowsJob() {
    close();
}

void WindowsJob::assign(const platform::ChildProcess& process) {
    if (!handle_) {
        return;
    }
    try {
        handle_->assign(process);
    } catch (const OsError& e) {
        throw OsError("Не удалось закрепить процесс VPN за приложением", e.code());
    }
}

void WindowsJob::close() {
    if (handle_) {
        handle_->close();
        handle_.reset();
    }
}

SingleInstance::SingleInstance() {
    platform::NamedMutex mutex = platform::open_named_mutex(kInstanceMutexName);
    handle_ = std::move(mutex.handle);
    acquired_ = handle_.valid() && !mutex.already_exists;
    failure_ = std::move(mutex.error);
}

bool started_by_restart() {
    const char* value = std::getenv(kRestartedEnv);
    return value != nullptr && std::string_view(value) == "1";
}

SingleInstance wait_for_single_instance(std::chrono::milliseconds wait) {
    // The guard's lock gives no wake-up when its last holder ends, so a short retry it is.
    constexpr std::chrono::milliseconds kRetry{25};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        SingleInstance guard;
        if (guard.acquired() || std::chrono::steady_clock::now() >= deadline) {
            return guard;
        }
        // An open handle keeps the name alive: let go of it before the next try.
        guard.close();
        std::this_thread::sleep_for(kRetry);
    }
}

}  // namespace orvantix::runtime_support
