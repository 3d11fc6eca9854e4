/*
 * Builds a tuple-like text of a server's address, port, network, security, sni and path, quoting
 * each text by Python repr's rules with pinned Unicode printability. server_key hashes that text
 * and keeps the first 24 hexadecimal digits. Any change to the quoting or escaping here changes
 * every stored server key.
 */
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "supervision/connection_manager.h"
#include "supervision/digest.h"
#include "supervision/pinned_unicode.h"
#include "supervision/server_identity.h"

namespace orvantix::connection_manager {

namespace {

void append_escape(std::string& out, const char* format, char32_t cp) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(cp));
    out += buffer;
}

void append_quoted(std::string& out, std::string_view utf8) {
    const bool apostrophe = utf8.find('\'') != std::string_view::npos;
    const bool double_quote = utf8.find('"') != std::string_view::npos;
    // "it's" is quoted with double quotes. A text holding both quote kinds uses the apostrophe and
    // escapes each apostrophe inside.
    const char quote = apostrophe && !double_quote ? '"' : '\'';
    out += quote;
    for (const char32_t cp : text::to_u32(utf8)) {
        // Only the chosen quote and the backslash get a backslash; the other quote kind stays
        // bare.
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_escape(out, "\\x%02x", cp);
        } else if (cp < 0x7F || pinned_unicode::is_printable(cp)) {
            text::append_utf8(out, cp);
        } else if (cp <= 0xFF) {
            append_escape(out, "\\x%02x", cp);
        } else if (cp <= 0xFFFF) {
            append_escape(out, "\\u%04x", cp);
        } else {
            append_escape(out, "\\U%08x", cp);
        }
    }
    out += quote;
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        append_quoted(out, *value);
    } else {
        out += "None";
    }
}

}  // namespace

std::string identity_text(const vless::VlessServer& server) {
    std::string out = "(";
    append_quoted(out, server.address);
    out += ", " + std::to_string(server.port) + ", ";
    append_quoted(out, server.network);
    out += ", ";
    append_quoted(out, server.security);
    out += ", ";
    append_optional(out, server.sni);
    out += ", ";
    append_optional(out, server.path);
    out += ')';
    return out;
}

std::string server_key(const vless::VlessServer& server) {
    // 24 of the 64 hexadecimal digits, that is 96 bits of the digest.
    return digest::sha256_hex(identity_text(server)).substr(0, 24);
}

}  // namespace orvantix::connection_manager
