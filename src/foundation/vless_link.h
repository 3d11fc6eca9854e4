// Our own splitter of server links: scheme, authority, query and fragment by the generic URL
// syntax, with the exact leniencies and refusals the link format needs (no URL library does).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvantix::vless::detail {

struct LinkParts {
    std::string scheme;                   // lower case; empty when the link has none
    std::string authority;                // after "//", empty when there is none
    std::optional<std::string> userinfo;  // before the last "@" of the authority
    std::string host;                     // lower case (an IPv6 zone keeps its case); may be empty
    std::string port_text;                // after the host's ":", not yet checked
    std::string query;                    // not decoded
    std::string fragment;                 // not decoded
};

// Splits valid UTF-8. Throws InvalidValueError for unbalanced or malformed brackets and for an
// authority that NFKC would turn into one with URL delimiters.
LinkParts split_link(std::string_view url);

// The port, 0 when none is given. Throws InvalidValueError unless it is ASCII digits in 0..65535.
int read_port(const LinkParts& link);

}  // namespace orvantix::vless::detail
