// Operations whose bodies are being written in their own files; each fails its call until then.
#include <stdexcept>

#include "shell/client_app.h"

namespace orvantix::client_app {

namespace {
// [[noreturn]] lets each Json-returning body below end at this call without a return statement;
// the thrown std::logic_error carries the operation's name.
[[noreturn]] void pending(const char* name) {
    throw std::logic_error(std::string(name) + ": not built yet");
}
}  // namespace

// Connecting and disconnecting.
Json JsApi::connect() {
    pending("connect");
}
Json JsApi::disconnect() {
    pending("disconnect");
}
Json JsApi::get_ping() {
    pending("get_ping");
}
Json JsApi::maybe_autoconnect() {
    pending("maybe_autoconnect");
}
Json JsApi::relaunch_admin() {
    pending("relaunch_admin");
}
void JsApi::_connect_selected() {
    pending("_connect_selected");
}
// The parameters are unnamed because this body only throws and never reads them.
std::vector<VlessServer> JsApi::_prepare_region(const std::vector<VlessServer>&, const CancelEvent&,
                                                const std::string&) {
    pending("_prepare_region");
}
void JsApi::_remember_region(const std::string&, const VlessServer&) {
    pending("_remember_region");
}
void JsApi::on_closing() {
    pending("on_closing");
}

// Selection.
Json JsApi::select_region(const Json&) {
    pending("select_region");
}
Json JsApi::set_selection_mode(const Json&) {
    pending("set_selection_mode");
}
Json JsApi::select_server(const Json&) {
    pending("select_server");
}
Json JsApi::set_bypass(const Json&) {
    pending("set_bypass");
}

}  // namespace orvantix::client_app
