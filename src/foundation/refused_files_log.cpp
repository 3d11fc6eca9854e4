#include "foundation/runtime_support.h"
#include "platform/own_file.h"

namespace orvantix::runtime_support {

namespace {

void log_refusal(const std::string& file, const std::string& reason) noexcept {
    try {
        // The path last: what follows the word "token" in a line is hidden from the log.
        get_logger().warning("Файл не прочитан (%s): %s", reason, file);
    } catch (...) {
        // No log to tell it to: the file counts as unreadable all the same.
    }
}

}  // namespace

void log_refused_files() noexcept {
    platform::set_refusal_log(&log_refusal);
}

}  // namespace orvantix::runtime_support
