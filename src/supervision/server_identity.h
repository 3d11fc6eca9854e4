// The text that a server's identity is the digest of.
#pragma once

#include <string>

#include "foundation/vless.h"

namespace orvantix::connection_manager {

// "(" address ", " port ", " network ", " security ", " sni ", " path ")": each text quoted and
// escaped the way Python's repr writes a str (the apostrophe as quote unless the text holds an
// apostrophe and no double quote; \\ \t \n \r \xhh \uhhhh \Uhhhhhhhh for the rest of the
// non-printable characters), the port in decimal and an absent value as None.
std::string identity_text(const vless::VlessServer& server);

}  // namespace orvantix::connection_manager
