/*
 * Hashes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two lower-case
 * hexadecimal digits, high half first.
 */
#include "supervision/digest.h"

#include <openssl/evp.h>

#include "base/errors.h"

namespace orvantix::digest {

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest throws, so callers never get a partial or empty key.
    if (EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr) != 1) {
        throw RuntimeFailure("SHA-256 is unavailable");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // For example, byte 0x3A gives "3" then "a".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0x0F];
    }
    return out;
}

}  // namespace orvantix::digest
