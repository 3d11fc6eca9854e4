/*
 * Wraps a dispatcher as a platform script bridge. The dispatcher's names are exposed, and each
 * call is forwarded by name and turned from an Outcome into a Reply field by field.
 */
#include "shell/script_bridge.h"

#include <utility>

namespace orvantix::client_app {

platform::ScriptBridge script_bridge(std::shared_ptr<const Dispatcher> dispatcher) {
    platform::ScriptBridge bridge;
    bridge.names = dispatcher->names();
    // The lambda owns a share of the dispatcher, so calls still work after the caller lets go of
    // its own pointer.
    bridge.call = [dispatcher = std::move(dispatcher)](const std::string& name,
                                                       const json::Json& args) {
        Dispatcher::Outcome out = dispatcher->call(name, args);
        return platform::ScriptBridge::Reply{out.ok, std::move(out.value), std::move(out.error)};
    };
    return bridge;
}

}  // namespace orvantix::client_app
