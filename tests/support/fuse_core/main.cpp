// fuse_core [-o OPTIONS] MOUNTPOINT FILE -- COMMAND [ARG...]: mounts at MOUNTPOINT (through
// fusermount3 when not root; with libfuse's mount OPTIONS, such as suid,allow_other) a read-only
// file system that reports a folder of root's, mode 0755, holding one file "sing-box" of root's,
// mode 0755, whose bytes are FILE's; runs COMMAND meanwhile, then unmounts and exits with COMMAND's
// status (125 when it cannot start). Owners a user's own process names: what a hostile user's FUSE
// server would report.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string bytes;  // the file's; read before the mount, never changed after
constexpr const char* kFile = "/sing-box";

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
    *st = {};
    st->st_uid = 0;
    st->st_gid = 0;
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (std::strcmp(path, kFile) == 0) {
        st->st_mode = S_IFREG | 0755;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(bytes.size());
    } else {
        return -ENOENT;
    }
    return 0;
}

int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    for (const char* name : {".", "..", kFile + 1}) {
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int open_file(const char* path, fuse_file_info* info) {
    if (std::strcmp(path, kFile) != 0) {
        return -ENOENT;
    }
    return (info->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, kFile) != 0) {
        return -ENOENT;
    }
    if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) {
        return 0;
    }
    const size_t n = std::min(size, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    // libfuse's own "-o OPTIONS" first, when given; then ours.
    const int options = argc > 2 && std::strcmp(argv[1], "-o") == 0 ? 2 : 0;
    char** const ours = argv + options;  // ours[1] is MOUNTPOINT
    if (argc - options < 5 || std::strcmp(ours[3], "--") != 0) {
        std::fprintf(stderr, "usage: fuse_core [-o OPTIONS] MOUNTPOINT FILE -- COMMAND [ARG...]\n");
        return 125;
    }
    std::ifstream in(ours[2], std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof()) {
        std::fprintf(stderr, "fuse_core: cannot read %s\n", ours[2]);
        return 125;
    }
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_folder;
    operations.open = open_file;
    operations.read = read_file;
    fuse_args args = FUSE_ARGS_INIT(1 + options, argv);
    fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
    fuse_opt_free_args(&args);
    if (fs == nullptr || fuse_mount(fs, ours[1]) != 0) {
        std::fprintf(stderr, "fuse_core: cannot mount at %s\n", ours[1]);
        return 125;
    }
    const pid_t command = ::fork();
    if (command == 0) {
        ::execvp(ours[4], ours + 4);
        std::perror("fuse_core: exec");
        ::_exit(125);
    }
    // Serves on this one thread until the command ends: nothing else touches the session.
    fuse_session* session = fuse_get_session(fs);
    const int ended = command > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, command, 0)) : -1;
    fuse_buf request{};
    while (ended >= 0) {
        pollfd wait[2] = {{fuse_session_fd(session), POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (wait[1].revents != 0) {
            break;
        }
        const int got = fuse_session_receive_buf(session, &request);
        if (got == -EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        fuse_session_process_buf(session, &request);
    }
    std::free(request.mem);
    // Gone before the wait: a command still at work finds no mount to wait on.
    fuse_unmount(fs);
    fuse_destroy(fs);
    int status = 0;
    while (command > 0 && ::waitpid(command, &status, 0) < 0 && errno == EINTR) {
    }
    if (command < 0 || ended < 0) {
        return 125;
    }
    ::close(ended);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
