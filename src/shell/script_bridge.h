// The window's script bridge over a dispatcher: the page gets the dispatcher's names, and each
// call goes to `Dispatcher::call`.
#pragma once

#include <memory>

#include "platform/window_host.h"
#include "shell/bridge_dispatcher.h"

namespace orvantix::client_app {

// The bridge shares the dispatcher: page calls may still run after the window has gone.
platform::ScriptBridge script_bridge(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace orvantix::client_app
