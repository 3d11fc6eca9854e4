/*
 * Draws secure random bytes from the kernel and shapes them into text. secure_bytes fills a buffer
 * from getrandom, base64url_encode turns any bytes into unpadded URL-safe Base64, and
 * token_urlsafe and name_chars build on secure_bytes.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/errors.h"

namespace orvantix::random {

std::string secure_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked, so the loop resumes at done. An interrupt by a
    // signal retries, and a count of 0 makes no call at all.
    while (done < count) {
        const ssize_t n = getrandom(out.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw os_error_from_errno("getrandom", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto u = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A tail of one byte gives two characters and a tail of two bytes gives three, with no padding
    // after them: 32 bytes make ten groups of four plus a tail of three, 43 characters.
    if (bytes.size() - i == 1) {
        const unsigned v = u(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const unsigned v = (u(i) << 16) | (u(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string token_urlsafe(std::size_t nbytes) {
    return base64url_encode(secure_bytes(nbytes));
}

std::string name_chars(std::size_t count) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    constexpr unsigned kN = sizeof kChars - 1;  // 37
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        for (unsigned char b : secure_bytes(count)) {
            // Rejection sampling keeps every character equally likely.
            if (b < 256 - 256 % kN && out.size() < count) {
                out += kChars[b % kN];
            }
        }
    }
    return out;
}

}  // namespace orvantix::random
