// Names that share one std::hash<std::string> value whatever the seed, for the reader's repeated
// names: an index of names by that hash degrades to comparing every pair. Made for libstdc++'s
// 64-bit hash of bytes, which mixes each 8-byte block into the state as (state ^ f(block)) * m,
// with f a bijection and m odd. Two blocks whose f differ only in the top bit flip only the
// state's top bit, and a second such flip cancels the first: so all the names made of the blocks
// a and b, with b an even number of times, hash alike. Callers check that with std::hash itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::testing {

namespace colliding_detail {

inline constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;

constexpr std::uint64_t shift_mix(std::uint64_t v) {
    return v ^ (v >> 47);  // its own inverse
}

constexpr std::uint64_t f(std::uint64_t block) {
    return shift_mix(block * kMul) * kMul;
}

// The block as the hash loads it (little-endian, as on this machine).
constexpr std::uint64_t load(std::string_view block) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(block[static_cast<std::size_t>(i)]);
    }
    return v;
}

// A pair found by a search over blocks of printable characters: the top bit of f is all that
// differs. Every such pair has a control character in one of its blocks; a tab is escaped in
// JSON text as \t.
inline constexpr std::string_view kA = "aadanayz";
inline constexpr std::string_view kB = "aa!{\tG!\t";
static_assert((f(load(kA)) ^ f(load(kB))) == std::uint64_t{1} << 63);

}  // namespace colliding_detail

// 2^bits distinct names of 8 * (bits + 1) bytes, all with one hash.
inline std::vector<std::string> colliding_names(int bits) {
    using namespace colliding_detail;
    std::vector<std::string> names;
    for (std::uint32_t pick = 0; names.size() < (std::size_t{1} << bits); ++pick) {
        if (__builtin_popcount(pick) % 2 != 0) {
            continue;  // an odd number of flips leaves the top bit flipped
        }
        std::string name;
        for (int i = 0; i <= bits; ++i) {
            name += (pick >> i) & 1 ? kB : kA;
        }
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace orvantix::testing
