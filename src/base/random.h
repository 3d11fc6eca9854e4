// Secure random bytes from the kernel and the URL-safe tokens made of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvantix::random {

// `count` bytes from getrandom(2); throws OsError when the kernel refuses.
std::string secure_bytes(std::size_t count);

// URL-safe Base64 without padding of `nbytes` random bytes (32 bytes give 43 characters).
std::string token_urlsafe(std::size_t nbytes = 32);

// `count` random characters of [a-z0-9_] (folder and file name parts).
std::string name_chars(std::size_t count);

std::string base64url_encode(std::string_view bytes);

}  // namespace orvantix::random
