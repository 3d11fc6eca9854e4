/*
 * Builds the reference documents the checks start from: a tunnel configuration, a variant whose
 * proxy hop is a local socks port, a tester configuration with one loopback inbound per outbound,
 * and one for the Xray role. Each builder parses a fresh literal on every call, so a test may
 * change its copy freely. The tests address entries by array index, for example /route/rules/8 or
 * /dns/rules/3, so reordering or inserting entries here shifts the places the patches and the
 * expected refusal messages name.
 */
#include "documents.h"

namespace orvantix::stand_in::testing {

// Order matters in the DNS rules: rule 3 evaluates and carries the tag "primary", and rules 4 and
// 5 match its response, which the checks require to come after it. The two mixed inbounds listen
// on 20001 and 20002 with the same single user; route rule 0 sends health-in to proxy, and
// dns.servers[2] and the direct outbound rely on local-dns, so removing entries here must leave
// those names present.
Json tunnel_document() {
    return Json::parse(R"({
  "log": {"level": "warn", "timestamp": true},
  "dns": {
    "servers": [
      {"type": "https", "tag": "proxy-dns", "server": "1.1.1.1", "detour": "proxy",
       "tls": {"enabled": true, "alpn": ["http/1.1"]}},
      {"type": "https", "tag": "proxy-dns-fallback", "server": "8.8.8.8", "detour": "proxy",
       "tls": {"enabled": true, "alpn": ["http/1.1"]}},
      {"type": "https", "tag": "local-dns", "server": "1.1.1.1", "detour": "direct"}],
    "rules": [
      {"query_type": ["AAAA"], "action": "predefined", "rcode": "NOERROR"},
      {"domain": ["v.example"], "server": "local-dns"},
      {"domain_suffix": ["ru.example"], "server": "local-dns"},
      {"action": "evaluate", "server": "proxy-dns", "tag": "primary", "timeout": "2s"},
      {"match_response": "primary", "response_rcode": "NOERROR", "action": "respond"},
      {"match_response": "primary", "response_rcode": "NXDOMAIN", "action": "respond"},
      {"action": "route", "server": "proxy-dns-fallback", "timeout": "4s"}],
    "final": "proxy-dns",
    "reverse_mapping": true},
  "inbounds": [
    {"type": "tun", "tag": "tun-in", "interface_name": "orvantix-vpn",
     "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1400,
     "dns_address": ["172.19.0.2", "fdfe:dcba:9876::2"], "auto_route": true,
     "strict_route": true, "stack": "system"},
    {"type": "mixed", "tag": "health-in", "listen": "127.0.0.1", "listen_port": 20001,
     "users": [{"username": "orvantix", "password": "pw"}]},
    {"type": "mixed", "tag": "health-route", "listen": "127.0.0.1", "listen_port": 20002,
     "users": [{"username": "orvantix", "password": "pw"}]}],
  "outbounds": [
    {"type": "vless", "tag": "proxy", "server": "v.example", "server_port": 443, "uuid": "id-1",
     "packet_encoding": "xudp", "flow": "xtls-rprx-vision",
     "tls": {"enabled": true, "server_name": "v.example", "insecure": false,
             "utls": {"enabled": true, "fingerprint": "chrome"},
             "reality": {"enabled": true, "public_key": "pk", "short_id": "ab"}},
     "bind_interface": "eth0"},
    {"type": "direct", "tag": "direct",
     "domain_resolver": {"server": "local-dns", "strategy": "prefer_ipv4"},
     "bind_interface": "eth0"}],
  "route": {
    "auto_detect_interface": true,
    "final": "proxy",
    "default_domain_resolver": {"server": "local-dns"},
    "rules": [
      {"inbound": ["health-in"], "outbound": "proxy"},
      {"port": 53, "action": "hijack-dns"},
      {"ip_is_private": true, "outbound": "direct"},
      {"ip_version": 6, "action": "reject", "no_drop": true},
      {"action": "sniff"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"ip_cidr": ["203.0.113.7/32"], "outbound": "direct"},
      {"domain_suffix": ["ru.example"], "outbound": "direct"},
      {"process_name": ["game.exe"], "outbound": "direct"}]}})");
}

// Only the first outbound is swapped; it keeps the tag "proxy", so the route final, route rule 0
// and both DNS detours still resolve. The new hop has no bind_interface and a loopback server,
// both of which the checks insist on for this outbound.
Json xray_tunnel_document() {
    Json doc = tunnel_document();
    doc["outbounds"][0] = Json::parse(R"(
      {"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 20003,
       "version": "5", "username": "orvantix", "password": "pw"})");
    return doc;
}

// Route rule N sends inbound sN-in to outbound sN; the single local DNS server is the default
// domain resolver. The hysteria2 outbound has obfs and plain tls without utls, while the vless one
// carries utls and a ws transport.
Json tester_document() {
    return Json::parse(R"({
  "log": {"level": "warn"},
  "inbounds": [
    {"type": "mixed", "tag": "s0-in", "listen": "127.0.0.1", "listen_port": 20011,
     "users": [{"username": "checks", "password": "P"}]},
    {"type": "mixed", "tag": "s1-in", "listen": "127.0.0.1", "listen_port": 20012,
     "users": [{"username": "checks", "password": "P"}]}],
  "outbounds": [
    {"type": "hysteria2", "tag": "s0", "server": "h.example", "server_port": 443,
     "password": "pw", "tls": {"enabled": true, "server_name": "h.example", "insecure": false},
     "obfs": {"type": "salamander", "password": "op"}, "bind_interface": "eth0"},
    {"type": "vless", "tag": "s1", "server": "w.example", "server_port": 8443, "uuid": "id-2",
     "packet_encoding": "xudp",
     "tls": {"enabled": true, "server_name": "w.example", "insecure": false,
             "utls": {"enabled": true, "fingerprint": "chrome"}},
     "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "cdn.example"}},
     "bind_interface": "eth0"}],
  "dns": {"servers": [{"type": "local", "tag": "local-dns"}]},
  "route": {
    "default_domain_resolver": {"server": "local-dns"},
    "rules": [{"inbound": ["s0-in"], "outbound": "s0"},
              {"inbound": ["s1-in"], "outbound": "s1"}]}})");
}

// Inbound and outbound tags reuse the names "a" and "b", so each routing rule's inboundTag and
// outboundTag refer to different lists. Each inbound has exactly one rule, and each outbound has
// the settings block matching its own network and security, tcp with reality and grpc with tls.
Json xray_document() {
    return Json::parse(R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "a", "listen": "127.0.0.1", "port": 20021, "protocol": "socks",
     "settings": {"auth": "password", "udp": true, "ip": "127.0.0.1",
                  "accounts": [{"user": "checks", "pass": "P"}]}},
    {"tag": "b", "listen": "127.0.0.1", "port": 20022, "protocol": "socks",
     "settings": {"auth": "password", "udp": true, "ip": "127.0.0.1",
                  "accounts": [{"user": "checks", "pass": "P"}]}}],
  "outbounds": [
    {"tag": "a", "protocol": "vless",
     "settings": {"vnext": [{"address": "x.example", "port": 443,
                             "users": [{"id": "id-3", "encryption": "enc-a",
                                        "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "sockopt": {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15,
                                    "interface": "eth0"},
                        "realitySettings": {"serverName": "x.example", "fingerprint": "chrome",
                                            "password": "pk", "shortId": "", "show": false}},
     "mux": {"enabled": false}},
    {"tag": "b", "protocol": "vless",
     "settings": {"vnext": [{"address": "y.example", "port": 443,
                             "users": [{"id": "id-4", "encryption": "enc-b"}]}]},
     "streamSettings": {"network": "grpc", "security": "tls",
                        "sockopt": {"tcpKeepAliveIdle": 30, "tcpKeepAliveInterval": 15,
                                    "interface": "eth0"},
                        "tlsSettings": {"serverName": "y.example", "fingerprint": "chrome",
                                        "allowInsecure": false},
                        "grpcSettings": {"serviceName": "svc", "multiMode": false,
                                         "idle_timeout": 60, "health_check_timeout": 20}},
     "mux": {"enabled": false}}],
  "routing": {"domainStrategy": "AsIs",
              "rules": [{"type": "field", "inboundTag": ["a"], "outboundTag": "a"},
                        {"type": "field", "inboundTag": ["b"], "outboundTag": "b"}]}})");
}

}  // namespace orvantix::stand_in::testing
