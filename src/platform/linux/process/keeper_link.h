// The messages between the client and a child's keeper over their SOCK_SEQPACKET link.
// Client to keeper: one command byte. Keeper to client: one report of kMessageSize bytes, a kind
// and a 32-bit value. Plain byte shuffling, so that the keeper may use it after fork.
#pragma once

#include <cstdint>
#include <utility>

namespace orvantix::platform::keeper_link {

inline constexpr char kTerminate = 'T';  // SIGTERM to the child
inline constexpr char kKill = 'K';       // SIGKILL to the child's group

inline constexpr char kStarted = 'S';      // value: the child's pid
inline constexpr char kExited = 'X';       // value: the child's wait status
inline constexpr char kFailedExec = 'E';   // value: errno of execve
inline constexpr char kFailedDir = 'D';    // value: errno of chdir to the working folder
inline constexpr char kFailedSetup = 'F';  // value: errno of fork, pipe or descriptor setup

inline constexpr int kMessageSize = 5;

inline void encode(char* out, char kind, int value) {
    const auto v = static_cast<std::uint32_t>(value);
    out[0] = kind;
    for (int i = 0; i < 4; ++i) {
        out[1 + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

inline std::pair<char, int> decode(const char* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[1 + i])) << (8 * i);
    }
    return {in[0], static_cast<int>(v)};
}

}  // namespace orvantix::platform::keeper_link
