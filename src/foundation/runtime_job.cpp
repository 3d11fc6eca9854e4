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
}

}  // namespace orvantix::runtime_support
