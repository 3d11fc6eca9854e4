// Reports on standard output, one "key=value" line each, who this process is and what it got:
// uid=<real>,<effective>,<saved>; gid=...; groups=<supplementary groups, sorted>; the Cap*
// lines of /proc/self/status (CapInh, CapPrm, CapEff, CapBnd, CapAmb); secure=<AT_SECURE>;
// cwd=; arg0=, then arg= for every further argument; env= for every environment entry; fd=
// for every open descriptor from 3 up.
//
// Then, steered by its environment: PROBE_HOLD closes descriptor 3 and waits for a line on
// standard input; PROBE_SIGNAL=<n> ends it by that signal; PROBE_EXIT=<n> is its exit status.
#include <dirent.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string join(const std::vector<long>& values) {
    std::string out;
    for (const long v : values) {
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(v);
    }
    return out;
}

void report(int argc, char** argv) {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    std::printf("uid=%s\n", join({long(ru), long(eu), long(su)}).c_str());
    std::printf("gid=%s\n", join({long(rg), long(eg), long(sg)}).c_str());
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(
        static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    std::printf("groups=%s\n", join(std::vector<long>(groups.begin(), groups.end())).c_str());
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Cap")) {
                const auto colon = line.find(':');
                const auto value = line.find_first_not_of(" \t", colon + 1);
                std::printf("%s=%s\n", line.substr(0, colon).c_str(), line.substr(value).c_str());
            }
        }
    }
    std::printf("secure=%lu\n", getauxval(AT_SECURE));
    char cwd[4096];
    std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    std::printf("arg0=%s\n", argc > 0 ? argv[0] : "");
    for (int i = 1; i < argc; ++i) {
        std::printf("arg=%s\n", argv[i]);
    }
    for (char** e = environ; *e != nullptr; ++e) {
        std::printf("env=%s\n", *e);
    }
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd >= 3 && fd != dirfd(fds)) {
                std::printf("fd=%d\n", fd);
            }
        }
        closedir(fds);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    report(argc, argv);
    if (std::getenv("PROBE_HOLD") != nullptr) {
        close(3);
        char byte;
        while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
        }
    }
    if (const char* sig = std::getenv("PROBE_SIGNAL")) {
        signal(std::atoi(sig), SIG_DFL);
        raise(std::atoi(sig));
    }
    const char* code = std::getenv("PROBE_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
