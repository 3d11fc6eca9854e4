#include "support/port_claim.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvantix::testing {

namespace fs = std::filesystem;

namespace {

constexpr int kFirst = 20000;
constexpr int kCount = 12000;

bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return ok;
}

// Open to all and sticky, and owned by root or by this user (who else could have made it so).
bool shared_folder(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 01777) == 01777 &&
           (st.st_uid == 0 || st.st_uid == ::geteuid());
}

bool own_folder(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The shared folder, made open to all where missing; nullopt where it is not open to all.
std::optional<fs::path> shared_claims(const fs::path& shared) {
    // mkdir's mode passes through the umask: the one who made it opens it up.
    if (::mkdir(shared.c_str(), 0700) == 0) {
        ::chmod(shared.c_str(), 01777);
    }
    return shared_folder(shared) ? std::optional(shared) : std::nullopt;
}

fs::path own_claims(const fs::path& shared) {
    fs::path own = shared;
    // Two appends: g++ 12 warns of an impossible overlap for a literal put before a temporary.
    own += "-";
    own += std::to_string(::geteuid());
    ::mkdir(own.c_str(), 0700);
    if (!own_folder(own)) {
        throw std::runtime_error("no folder to claim test ports in: " + own.string());
    }
    return own;
}

// A plain file only: anything else in a folder open to all is someone else's doing (and a pipe
// would block an open without O_NONBLOCK).
int plain_file(int fd) {
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A descriptor on the claim file, for reading: flock needs no more, and a file of another user's
// may be read but not written (nor, in a sticky folder, opened with O_CREAT at all). A file made
// here is readable by all, so that other users can claim in it too. Never through a link.
int open_claim(const fs::path& file) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int tries = 0; tries < 2; ++tries) {
        int fd = ::open(file.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) {
            return plain_file(fd);
        }
        fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// The next free port claimed in `dir`, or 0 when none could be.
int claim_in(const fs::path& dir, int& next) {
    for (int tries = 0; tries < kCount; ++tries) {
        const int port = next;
        next = next + 1 < kFirst + kCount ? next + 1 : kFirst;
        const int fd = open_claim(dir / std::to_string(port));
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
            ::close(fd);
            continue;
        }
        return port;  // the descriptor stays open: the claim ends with the process
    }
    return 0;
}

}  // namespace

// A port from bind(0) is free again until the core binds it, and test processes running side by
// side were handed the same one: one core then failed to listen and every server it carried read
// "Нет ответа". Hence the claim, held until the process ends.
int claim_test_port(const fs::path& shared) {
    static std::mutex mutex;
    static int next = kFirst + static_cast<int>(::getpid() % kCount);
    std::lock_guard lock(mutex);
    if (const auto dir = shared_claims(shared)) {
        if (const int port = claim_in(*dir, next)) {
            return port;
        }
    }
    // No port could be claimed in the shared folder (its files all unreadable, say): beside it.
    if (const int port = claim_in(own_claims(shared), next)) {
        return port;
    }
    throw std::runtime_error("no test port left to claim");
}

fs::path test_port_claims() {
    return fs::temp_directory_path() / "orvantix-test-ports";
}

}  // namespace orvantix::testing
