/*
 * Splits a server link into scheme, authority, userinfo, host, port text, query and fragment, and
 * reads the port as a number. split_link drops leading control bytes and spaces and every tab, CR
 * and LF. It then cuts the scheme, the authority after "//", the fragment and the query, in that
 * order. The text between the authority and the query is not kept. Both authority checks and
 * read_port throw InvalidValueError with a message meant for the user.
 */
#include "foundation/vless_link.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/errors.h"
#include "base/text.h"
#include "foundation/vless_text.h"

namespace orvantix::vless::detail {

namespace {

// One message covers every bracket fault: unbalanced brackets, misplaced brackets, or brackets
// holding no valid address.
constexpr const char* kBadBrackets = "Некорректный адрес IPv6 в ссылке";

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A scheme starts with an ASCII letter, followed by letters, digits, "+", "-" or "."; text such as
// "1x" or an empty text is no scheme, so the colon stays in the rest.
bool is_scheme(std::string_view s) {
    if (s.empty() || !is_ascii_alpha(s.front())) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

// An IP-future literal: "v", hexadecimal digits, ".", and at least one more character.
bool is_ip_future(std::string_view s) {
    // Starts after the "v" the caller has already checked: "v1.x" passes, while "v1." and "v.x" do
    // not.
    std::size_t i = 1;
    while (i < s.size() && is_hex_digit(s[i])) {
        ++i;
    }
    return i > 1 && i + 1 < s.size() && s[i] == '.';
}

// An IPv6 address with an optional zone ("%" and a non-empty zone without "%"); IPv4 is refused.
bool is_ipv6(std::string_view s) {
    // Only the first "%" starts the zone, so "fe80::1%a%b" fails on its zone.
    const std::size_t percent = s.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view zone = s.substr(percent + 1);
        if (zone.empty() || zone.find('%') != std::string_view::npos) {
            return false;
        }
    }
    const std::string address(s.substr(0, percent));
    if (address.find('\0') != std::string::npos) {
        return false;  // inet_pton would stop reading at it
    }
    in6_addr out{};
    return inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

void check_brackets(std::string_view authority) {
    const bool open = authority.find('[') != std::string_view::npos;
    const bool close = authority.find(']') != std::string_view::npos;
    if (open != close) {
        throw InvalidValueError(kBadBrackets);
    }
    if (!open) {
        return;
    }
    // The last "@" ends the userinfo, so brackets that stand only in the userinfo leave a host
    // part not starting with "[", and that fails.
    const std::size_t at = authority.rfind('@');
    const std::string_view hostport =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    const std::size_t end = hostport.find(']');
    if (hostport.empty() || hostport.front() != '[' || end == std::string_view::npos) {
        throw InvalidValueError(kBadBrackets);
    }
    const std::string_view literal = hostport.substr(1, end - 1);
    const std::string_view rest = hostport.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') {
        throw InvalidValueError(kBadBrackets);
    }
    // A lower-case "v" picks the IP-future form; anything else must be IPv6, with or without a
    // zone.
    const bool ok =
        !literal.empty() && literal.front() == 'v' ? is_ip_future(literal) : is_ipv6(literal);
    if (!ok) {
        throw InvalidValueError(kBadBrackets);
    }
}

// Characters such as U+2100 that NFKC turns into delimiters would let a host name hide a
// different authority from whoever reads it after normalisation.
void check_nfkc(std::string_view authority) {
    if (text::is_ascii(authority)) {
        return;
    }
    // Delimiters already present are removed first, so only the ones NFKC creates count: U+2100
    // becomes "a/c" and is refused.
    std::string stripped;
    for (char c : authority) {
        if (c != '@' && c != ':' && c != '#' && c != '?') {
            stripped += c;
        }
    }
    const std::string normal = text::nfkc(stripped);
    if (normal != stripped && normal.find_first_of("/?#@:") != std::string::npos) {
        throw InvalidValueError("Недопустимые символы в адресе сервера");
    }
}

// Only the zone of a bracketed IPv6 address keeps its case; any other host is lowered whole.
std::string lower_host(std::string_view host, bool ipv6) {
    // For example, "FE80::1%Eth0" gives "fe80::1%Eth0"; when ipv6 is false, a "%" and what follows
    // it are lowered with the rest.
    const std::size_t percent = ipv6 ? host.find('%') : std::string_view::npos;
    if (percent == std::string_view::npos) {
        return text::to_lower(host);
    }
    return text::to_lower(host.substr(0, percent)) + std::string(host.substr(percent));
}

}  // namespace

LinkParts split_link(std::string_view url) {
    std::size_t start = 0;
    // Only leading bytes up to 0x20 are skipped; trailing ones are kept.
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) {
        ++start;
    }
    std::string s(url.substr(start));
    if (s.find_first_of("\t\r\n") != std::string::npos) {
        std::erase_if(s, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
    }

    LinkParts parts;
    std::string_view rest = s;
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
        parts.scheme = text::to_lower(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    // Without "//" the authority, host and port text stay empty and no authority check finds
    // anything to refuse.
    if (rest.substr(0, 2) == "//") {
        const std::size_t end = rest.find_first_of("/?#", 2);
        parts.authority =
            std::string(rest.substr(2, end == std::string_view::npos ? end : end - 2));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        check_brackets(parts.authority);
    }
    // The fragment is cut before the query is sought, so a "?" inside the fragment is never taken
    // as a query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
    }
    check_nfkc(parts.authority);

    std::string_view hostport = parts.authority;
    if (const std::size_t at = hostport.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = std::string(hostport.substr(0, at));
        hostport.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view port;
    const bool bracketed = !hostport.empty() && hostport.front() == '[';
    if (bracketed) {
        // The bracket check above guarantees "]" and nothing but ":port" after it.
        const std::size_t end = hostport.find(']');
        host = hostport.substr(1, end - 1);
        // Adding 2 to end skips "]:"; the clamp gives an empty port for "[::1]", where nothing
        // follows.
        port = hostport.substr(std::min(end + 2, hostport.size()));
    } else {
        // Without brackets the first ":" splits host from port, so "a:b:c" gives the port text
        // "b:c", which read_port refuses.
        const std::size_t sep = hostport.find(':');
        host = hostport.substr(0, sep);
        port = sep == std::string_view::npos ? std::string_view() : hostport.substr(sep + 1);
    }
    parts.host = lower_host(host, bracketed && !host.starts_with('v'));
    parts.port_text = std::string(port);
    return parts;
}

int read_port(const LinkParts& link) {
    const std::string_view text = link.port_text;
    if (text.empty()) {
        return 0;
    }
    if (!std::all_of(text.begin(), text.end(), is_ascii_digit)) {
        throw InvalidValueError("Порт сервера должен быть числом");
    }
    // Leading zeros are dropped; a text of only zeros leaves no digits, through the clamp on npos,
    // and gives 0.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    const std::string_view digits = text.substr(first);
    int value = 0;
    // More than five significant digits fail without being summed, so the int cannot overflow:
    // "000443" gives 443, while "65536" and "100000" fail.
    if (digits.size() <= 5) {
        for (char c : digits) {
            value = value * 10 + (c - '0');
        }
    }
    if (digits.size() > 5 || value > 65535) {
        throw InvalidValueError("Порт сервера вне диапазона 0-65535");
    }
    return value;
}

}  // namespace orvantix::vless::detail
