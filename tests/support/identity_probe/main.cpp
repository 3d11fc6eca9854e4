// Reports on standard output, one "key=value" line each, who this process is and what it got:
// uid=<real>,<effective>,<saved>; gid=...; groups=<supplementary groups, sorted>; the Cap*
// lines of /proc/self/status (CapInh, CapPrm, CapEff, CapBnd, CapAmb); secure=<AT_SECURE>;
// cwd=; arg0=, then arg= for every further argument; env= for every environment entry; fd=
// for every open descriptor from 3 up.
//
// With a core host on descriptor 3 (the launcher's socket pair): host.uid= and the host's Cap*
// lines as host.<name>=, whether its memory and environment can be opened and whether it can be
// traced (host.mem=, host.environ=, host.ptrace=: "ok" or the errno's name); then it has the host
// start its core "sing-box" with the configuration /dev/null and reports that core's output lines
// each prefixed "core." and its end as core.exit=<return code>, or core.refused=<reason>.
//
// Then, steered by its environment: PROBE_HOLD closes descriptor 3 and waits for a line on
// standard input; PROBE_SIGNAL=<n> ends it by that signal; PROBE_EXIT=<n> is its exit status.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/process/core_host_wire.h"
#include "platform/linux/process/keeper_link.h"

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

void report_caps(const std::string& status_file, const char* prefix) {
    std::ifstream status(status_file);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Cap")) {
            const auto colon = line.find(':');
            const auto value = line.find_first_not_of(" \t", colon + 1);
            std::printf("%s%s=%s\n", prefix, line.substr(0, colon).c_str(),
                        line.substr(value).c_str());
        }
    }
}

const char* outcome(bool ok) {
    return ok ? "ok" : strerrorname_np(errno);
}

void report_core_host() {
    namespace wire = orvantix::platform::core_host_wire;
    int type = 0;
    socklen_t size = sizeof type;
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET ||
        getsockopt(3, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
        return;
    }
    const std::string proc = "/proc/" + std::to_string(peer.pid);
    std::printf("host.uid=%d\n", static_cast<int>(peer.uid));
    report_caps(proc + "/status", "host.");
    const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::printf("host.mem=%s\n", outcome(mem >= 0));
    const int env = open((proc + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    std::printf("host.environ=%s\n", outcome(env >= 0));
    const bool traced = ptrace(PTRACE_ATTACH, peer.pid, nullptr, nullptr) == 0;
    std::printf("host.ptrace=%s\n", outcome(traced));
    if (traced) {
        waitpid(peer.pid, nullptr, __WALL);
        ptrace(PTRACE_DETACH, peer.pid, nullptr, nullptr);
    }
    std::fflush(stdout);

    std::string answer;
    std::vector<orvantix::platform::UniqueFd> fds;
    if (!wire::send_message(3, wire::encode_start({"sing-box", "/dev/null"})) ||
        wire::receive_message(3, answer, fds) <= 0) {
        std::printf("core.refused=no answer\n");
        return;
    }
    if (answer[0] != wire::kStarted || fds.size() != 2) {
        std::printf("core.refused=%s\n", answer.substr(1).c_str());
        return;
    }
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[1].get(), buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < output.size();) {
        const auto end = output.find('\n', at);
        std::printf("core.%s\n", output.substr(at, end - at).c_str());
        at = end == std::string::npos ? output.size() : end + 1;
    }
    char message[orvantix::platform::keeper_link::kMessageSize];
    if (recv(fds[0].get(), message, sizeof message, 0) == sizeof message) {
        std::printf("core.exit=%d\n", orvantix::platform::keeper_link::decode(message).second);
    }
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
    report_caps("/proc/self/status", "");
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
    if (std::getenv("PROBE_HOLD") == nullptr) {
        report_core_host();
    }
    std::fflush(stdout);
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
