// The most bytes each of the client's own files may hold. A larger file is refused whole, as
// unreadable, so that no file can make the client read without end or hold it up: the
// reader takes at most this much memory and time for each.
#pragma once

#include <cstddef>

namespace orvantix::platform::file_bounds {

// settings.json: a handful of short members (region, server key, modes). 4 MiB leaves room for
// a file edited by hand with tens of thousands of members, which still parses in tens of
// milliseconds; every `get` reads it whole.
inline constexpr std::size_t kSettings = 4u << 20;

// session.token: one bearer token, a few hundred bytes; signed tokens stay within a few KiB.
inline constexpr std::size_t kToken = 64u << 10;

// The autostart entry: four short lines, the longest the Exec line with the launcher's path
// (PATH_MAX is 4 KiB); room for keys another program may add.
inline constexpr std::size_t kAutostartEntry = 64u << 10;

// The ".env" beside the program: a few variable settings.
inline constexpr std::size_t kEnvFile = 64u << 10;

// cacert.pem beside the program, whose parse the service calls and server checks share:
// Debian's whole bundle is about 220 KiB. 1 MiB leaves room for its growth and added anchors,
// while the first parse, which holds up the first call and check, stays short.
inline constexpr std::size_t kCaBundle = 1u << 20;

}  // namespace orvantix::platform::file_bounds
