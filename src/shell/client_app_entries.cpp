#include <stdexcept>

#include "shell/client_app.h"

namespace orvantix::client_app {

Json JsApi::_server_list(const std::vector<VlessServer>&) const {
    throw std::logic_error("_server_list: not built yet");
}

Json JsApi::_region_list(const std::vector<VlessServer>&) const {
    throw std::logic_error("_region_list: not built yet");
}

}  // namespace orvantix::client_app
