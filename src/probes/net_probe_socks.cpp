/*
 * Opens a TCP connection to a target through the SOCKS5 inbound on the loopback address.
 * socks_connect connects first, then negotiate runs the method choice, the optional user name and
 * password exchange, and the CONNECT request, in that order. read_exact reads each fixed-size
 * reply, and any failure closes the socket.
 */
#include <sys/socket.h>

#include "base/errors.h"
#include "net/idna.h"
#include "net/ip_address.h"
#include "probes/net_probe.h"

namespace orvantix::net_probe {

namespace {

constexpr const char* kLocalInbound = "127.0.0.1";

char byte(unsigned value) {
    // Keeps the low eight bits, for one-byte length fields and for the two halves of the port.
    return static_cast<char>(value & 0xFF);
}

std::string encode_target(const std::string& host) {
    // Address type 1 carries four IPv4 bytes, type 4 sixteen IPv6 bytes, and type 3 a
    // length-prefixed name, as in SOCKS5.
    if (const auto ip = net::parse_ip_literal(host)) {
        if (ip->family == AF_INET) {
            return std::string(1, '\x01') + std::string(ip->bytes.begin(), ip->bytes.begin() + 4);
        }
        return std::string(1, '\x04') + std::string(ip->bytes.begin(), ip->bytes.end());
    }
    const std::string name = net::idna_to_ascii(host);
    // The name's length must fit in the single length byte.
    if (name.size() > 255) {
        throw InvalidValueError("Слишком длинное имя хоста");
    }
    return std::string(1, '\x03') + byte(static_cast<unsigned>(name.size())) + name;
}

void negotiate(net::Socket& sock, const std::string& host, int target_port,
               const std::string& username, const std::string& password) {
    // Offers exactly one method, either no authentication or user name and password, and the proxy
    // must choose that same method.
    const char method = username.empty() ? '\x00' : '\x02';
    sock.send_all(std::string{'\x05', '\x01', method});
    if (read_exact(sock, 2) != std::string{'\x05', method}) {
        throw OsError("Прокси отклонил авторизацию");
    }
    if (!username.empty()) {
        if (username.size() > 255 || password.size() > 255) {
            throw InvalidValueError("Слишком длинные имя пользователя или пароль прокси");
        }
        sock.send_all(std::string(1, '\x01') + byte(static_cast<unsigned>(username.size())) +
                      username + byte(static_cast<unsigned>(password.size())) + password);
        // The sub-negotiation reply must be version 1 with status 0.
        if (read_exact(sock, 2) != std::string{'\x01', '\x00'}) {
            throw OsError("Ошибка авторизации прокси");
        }
    }
    if (target_port < 0 || target_port > 65535) {
        throw InvalidValueError("Некорректный порт " + std::to_string(target_port));
    }
    sock.send_all(std::string{'\x05', '\x01', '\x00'} + encode_target(host) +
                  byte(static_cast<unsigned>(target_port) >> 8) +
                  byte(static_cast<unsigned>(target_port)));
    const std::string reply = read_exact(sock, 4);
    // The reply starts with version, status, a reserved byte and the type of the bound address.
    if (reply[0] != '\x05' || reply[1] != '\x00') {
        throw OsError("Сервер VPN не открыл соединение");
    }
    std::size_t bound = 0;
    switch (reply[3]) {
        case '\x01':
            bound = 4;
            break;
        case '\x04':
            bound = 16;
            break;
        case '\x03':
            bound = static_cast<unsigned char>(read_exact(sock, 1)[0]);
            break;
        default:
            throw OsError("Неверный ответ прокси");
    }
    // The bound address and its two port bytes are read and dropped, so the socket is left at the
    // start of the target's data.
    read_exact(sock, bound + 2);
}

}  // namespace

std::string read_exact(net::Socket& sock, std::size_t size) {
    std::string out;
    while (out.size() < size) {
        const std::string part = sock.recv_some(size - out.size());
        if (part.empty()) {
            throw OsError("Соединение закрыто");
        }
        out += part;
    }
    return out;
}

net::Socket socks_connect(int port, const std::string& host, int target_port,
                          const std::string& username, const std::string& password,
                          double timeout) {
    net::Socket sock = net::connect_tcp(kLocalInbound, port, timeout);
    try {
        negotiate(sock, host, target_port, username, password);
    } catch (...) {
        sock.close();
        throw;
    }
    return sock;
}

}  // namespace orvantix::net_probe
