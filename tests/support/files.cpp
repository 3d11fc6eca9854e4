/*
 * Reads whole files for test checks, and runs a callback on a short-lived thread whose effective
 * capabilities lack root's file-override rights.
 */
#include "support/files.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace orvantix::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool without_file_override(const std::function<void()>& body) {
    bool dropped = false;
    // capset reaches the calling thread alone: the rest of the test keeps its rights.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0) {
            return;
        }
        // Only the effective set loses these two bits; the permitted set is left as it was.
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        }
        if (::syscall(SYS_capset, &header, data) != 0) {
            return;
        }
        // Set only after capset succeeds, so false means body never ran; the join makes this write
        // visible to the caller.
        dropped = true;
        body();
    }).join();
    return dropped;
}

}  // namespace orvantix::testing
