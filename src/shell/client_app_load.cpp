#include <stdexcept>

#include "shell/client_app.h"

namespace orvantix::client_app {

std::string device_limit_suffix() {
    throw std::logic_error("device_limit_suffix: not built yet");
}
Json JsApi::get_state() {
    throw std::logic_error("get_state: not built yet");
}
Json JsApi::refresh() {
    throw std::logic_error("refresh: not built yet");
}
void JsApi::_try_load_servers() {
    throw std::logic_error("_try_load_servers: not built yet");
}
void JsApi::_apply_default_selection() {
    throw std::logic_error("_apply_default_selection: not built yet");
}
bool JsApi::_select_default_region() {
    throw std::logic_error("_select_default_region: not built yet");
}

}  // namespace orvantix::client_app
