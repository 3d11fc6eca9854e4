// Argument and environment vectors for exec.
#pragma once

#include <string>
#include <vector>

namespace orvantix::platform {

// Pointers to the characters of each of `strings`, then a null pointer, as execve takes them.
// Valid as long as `strings` is neither changed nor destroyed.
inline std::vector<char*> null_terminated(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace orvantix::platform
