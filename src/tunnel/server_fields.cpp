/*
 * Gives fallbacks for a server record's optional text fields and refuses transports or security
 * this client cannot carry. A present but empty string counts as absent throughout.
 */
#include "tunnel/server_fields.h"

#include "base/errors.h"

namespace orvantix::server_fields {

std::string text_or(const std::optional<std::string>& field, std::string fallback) {
    return field && !field->empty() ? *field : fallback;
}

std::string server_name(const vless::VlessServer& server) {
    return text_or(server.sni, server.address);
}

std::string upgrade_host(const vless::VlessServer& server) {
    // With both host and sni absent or empty, the inner call gives "" and so does the outer one.
    return text_or(server.host, text_or(server.sni, ""));
}

std::string grpc_service_name(const vless::VlessServer& server) {
    std::string name = text_or(server.path, "");
    // For an all-slash path find_first_not_of gives npos and erase(0, npos) empties it, so "/"
    // gives "" and "//svc" gives "svc".
    name.erase(0, name.find_first_not_of('/'));
    return name;
}

void check_vless_transport(const vless::VlessServer& server) {
    const std::string& network = server.network;
    if (network != "tcp" && network != "grpc" && network != "ws" && network != "httpupgrade") {
        throw InvalidValueError("Неподдерживаемый транспорт сервера: " + network);
    }
    // The transport is checked first, so a server wrong on both counts reports its transport.
    if (server.security != "tls" && server.security != "reality") {
        throw InvalidValueError("У сервера не настроено шифрование TLS/REALITY");
    }
}

}  // namespace orvantix::server_fields
