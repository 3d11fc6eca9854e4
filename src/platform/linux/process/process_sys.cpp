/*
 * Helpers for the child between fork and exec: closing every descriptor from 3 up except a few
 * kept ones, and restoring ignored signals and the mask.
 */
#include "platform/linux/process/process_sys.h"

#include <signal.h>

namespace orvantix::platform::linux_sys {

void close_fds_except(const int* keep, int count) {
    // Sort the few descriptors to keep (insertion sort: no library call that may allocate).
    int sorted[8];
    int n = 0;
    // Only the first eight kept descriptors of 3 or more are sorted in; any beyond those eight are
    // closed like the rest.
    for (int i = 0; i < count && n < 8; ++i) {
        if (keep[i] < 3) {
            continue;
        }
        int j = n++;
        while (j > 0 && sorted[j - 1] > keep[i]) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = keep[i];
    }
    unsigned from = 3;
    for (int i = 0; i < n; ++i) {
        const auto fd = static_cast<unsigned>(sorted[i]);
        // Kept {9, 5} sorts to {5, 9}: this closes 3–4, then 6–8, and the last call closes 10 and
        // up. A repeated 5 changes nothing.
        if (fd > from) {
            ::close_range(from, fd - 1, 0);
        }
        if (fd + 1 > from) {
            from = fd + 1;
        }
    }
    ::close_range(from, ~0U, 0);
}

void reset_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            action.sa_handler = SIG_DFL;
            ::sigaction(sig, &action, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace orvantix::platform::linux_sys
