#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <typeinfo>

#include "base/errors.h"
#include "foundation/log_handler.h"
#include "foundation/runtime_support.h"

namespace orvantix::runtime_support {

namespace fs = std::filesystem;

namespace {

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && readable != nullptr ? readable : name;
    std::free(readable);
    return out;
}

// "<type>: <message>" of the exception, then those nested in it, one per line.
std::string trace_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string text = demangle(typeid(e).name()) + ": " + e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            text += "\n" + trace_of(std::current_exception());
        }
        return text;
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? demangle(type->name()) : "unknown exception";
    }
}

}  // namespace

namespace detail {

// Guards the registry of configured loggers. Never destroyed: threads left behind at exit may
// still log.
std::mutex& log_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace detail

Logger::Logger(std::string name, std::unique_ptr<RotatingFileHandler> handler)
    : name_(std::move(name)), handler_(std::move(handler)) {}

Logger::~Logger() = default;

void Logger::write(std::string_view level, std::string_view message,
                   std::initializer_list<LogArg> args, bool with_trace) noexcept {
    try {
        const auto now = std::chrono::system_clock::now();
        std::string text;
        if (args.size() == 0) {
            text = message;
        } else {
            std::vector<std::string> values;
            for (const auto& arg : args) {
                values.push_back(arg.text());
            }
            text = fill_placeholders(message, values);
        }
        std::string trace;
        if (with_trace) {
            if (const std::exception_ptr error = std::current_exception()) {
                trace = trace_of(error);
            }
        }
        handler_->emit(redact(format_record(now, level, text, trace)));
    } catch (const std::exception& e) {
        report_log_failure(e.what());
    } catch (...) {
        report_log_failure("unknown failure");
    }
}

Logger& get_logger(const std::string& name) {
    static auto* registry = new std::map<std::string, std::unique_ptr<Logger>>;
    std::lock_guard lock(detail::log_lock());
    if (const auto it = registry->find(name); it != registry->end()) {
        return *it->second;
    }
    // A log that cannot be kept is no reason to stop: the handler then writes to standard error
    // and makes the folder again at its next try.
    auto handler = std::make_unique<RotatingFileHandler>([name] {
        const fs::path logs = data_dir() / "logs";
        make_private_dir(logs);
        return logs / (name + ".log");
    });
    auto logger = std::make_unique<Logger>("orvantix." + name, std::move(handler));
    return *registry->emplace(name, std::move(logger)).first->second;
}

}  // namespace orvantix::runtime_support
