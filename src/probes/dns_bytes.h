// Big-endian 16-bit fields of DNS messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvantix::net_probe::detail {

// Reads and appends 16-bit big-endian values; read_u16 checks no bounds, so bytes at and at + 1
// must exist, and put_u16 keeps only value's low 16 bits, 0x1234 giving 0x12 then 0x34.
inline std::uint16_t read_u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                      static_cast<unsigned char>(s[at + 1]));
}

inline void put_u16(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

}  // namespace orvantix::net_probe::detail
