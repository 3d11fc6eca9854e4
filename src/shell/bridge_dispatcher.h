// The page's calls, free of any window: a table from operation name to the number of arguments
// it takes and its handler. The window host hands each call of the page to `call` on a worker
// thread of its own; the handlers may run at the same time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"

namespace orvantix::client_app {

class Dispatcher {
  public:
    // Takes the argument list (a JSON array) and returns the result.
    using Handler = std::function<json::Json(const json::Json& args)>;

    // The outcome of one call: the result, or the message that rejects the page's call.
    struct Outcome {
        bool ok = false;
        json::Json value;
        std::string error;
    };

    // Registers `name` taking from `min_args` to `max_args` arguments. A name that begins with
    // "_" or is registered already is a programming error (std::logic_error).
    void add(const std::string& name, int min_args, int max_args, Handler handler);
    void add(const std::string& name, int args, Handler handler) {
        add(name, args, args, std::move(handler));
    }

    // Runs one call. Fails it (ok false, a message) for an unknown or private name, arguments
    // that are not a list or not as many as the operation takes, and any exception the handler
    // throws: the message of one of ours, a plain text for anything else. Never throws.
    Outcome call(const std::string& name, const json::Json& args) const;

    // The registered names, sorted.
    std::vector<std::string> names() const;

  private:
    struct Entry {
        int min_args;
        int max_args;
        Handler handler;
    };
    // Filled before the window opens and only read afterwards.
    std::map<std::string, Entry> entries_;
};

}  // namespace orvantix::client_app
