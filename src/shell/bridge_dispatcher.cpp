/*
 * Keeps a name-keyed table of page operations with their argument bounds and handlers. add fills
 * it; call checks a page call against the table and turns every rejection or exception into an
 * Outcome message.
 */
#include "shell/bridge_dispatcher.h"

#include <exception>
#include <stdexcept>

namespace orvantix::client_app {

void Dispatcher::add(const std::string& name, int min_args, int max_args, Handler handler) {
    // Names starting with "_" are refused here, so call reports them as unknown.
    if (name.empty() || name.front() == '_' || min_args < 0 || max_args < min_args || !handler)
        throw std::logic_error("bad page operation: " + name);
    // emplace returns false in `second` when the name is already in the table.
    if (!entries_.emplace(name, Entry{min_args, max_args, std::move(handler)}).second)
        throw std::logic_error("page operation registered twice: " + name);
}

Dispatcher::Outcome Dispatcher::call(const std::string& name, const json::Json& args) const {
    Outcome out;
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        out.error = "Неизвестная операция: " + name;
        return out;
    }
    const Entry& entry = it->second;
    if (!args.is_array()) {
        out.error = name + ": аргументы должны быть списком";
        return out;
    }
    // Cast to a signed type so the unsigned size compares correctly with int bounds: three
    // arguments for an operation taking one to two fail with "(3)".
    const auto count = static_cast<long long>(args.size());
    if (count < entry.min_args || count > entry.max_args) {
        out.error = name + ": неверное число аргументов (" + std::to_string(count) + ")";
        return out;
    }
    try {
        out.value = entry.handler(args);
        // Set only after the handler returns, so a throw leaves ok false.
        out.ok = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    } catch (...) {
        out.error = name + ": внутренняя ошибка";
    }
    return out;
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    // std::map iterates in key order, so the names come out sorted.
    for (const auto& [name, entry] : entries_)
        out.push_back(name);
    return out;
}

}  // namespace orvantix::client_app
