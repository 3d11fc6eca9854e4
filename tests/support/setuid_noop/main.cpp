// setuid_noop [--no-filter] PROGRAM [ARG...]: runs PROGRAM (exec, same process) under a seccomp
// filter that turns setresuid, setuid and setreuid into calls that answer 0 and change nothing,
// as a broken or hostile kernel policy might. Exits 125 when the filter cannot be installed or
// does not act as meant; --no-filter runs PROGRAM the same way without it.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

bool install_filter() {
#if defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setresuid, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setuid, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setreuid, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // Errno 0: the call returns 0 without doing anything.
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        return false;
    }
    // The filter must be what the test believes it is: a change of uid that answers 0 and
    // leaves root root.
    return ::getuid() != 0 || (::setresuid(65534, 65534, 65534) == 0 && ::getuid() == 0 &&
                               ::geteuid() == 0 && ::setuid(65534) == 0 && ::getuid() == 0);
#else
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool filter = true;
    if (argc > 1 && std::strcmp(argv[1], "--no-filter") == 0) {
        filter = false;
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: setuid_noop [--no-filter] PROGRAM [ARG...]\n");
        return 125;
    }
    if (filter && !install_filter()) {
        std::fprintf(stderr, "setuid_noop: the filter could not be installed\n");
        return 125;
    }
    ::execv(argv[first], argv + first);
    std::perror("setuid_noop: exec");
    return 125;
}
