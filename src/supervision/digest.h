// SHA-256 as lower-case hexadecimal text, for identities that are stored in settings.
#pragma once

#include <string>
#include <string_view>

namespace orvantix::digest {

// The 64 lower-case hexadecimal digits of SHA-256 over the bytes of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace orvantix::digest
