#include "elevate/core_host.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "elevate/program_folder.h"
#include "platform/c_strings.h"
#include "platform/linux/process/core_host_wire.h"
#include "platform/linux/process/keeper.h"
#include "platform/linux/process/keeper_link.h"
#include "platform/unique_fd.h"

namespace orvantix::elevate {

namespace {

namespace wire = platform::core_host_wire;
using platform::UniqueFd;

std::string trim(const std::string& text) {
    const char* blank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

void refuse(int socket, const std::string& reason) {
    wire::send_message(socket, std::string(1, wire::kRefused) + reason);
}

void report_failure(int socket, char stage, int code) {
    std::string message(1 + platform::keeper_link::kMessageSize, wire::kFailed);
    platform::keeper_link::encode(message.data() + 1, stage, code);
    wire::send_message(socket, message);
}

// The setup's environment without HOME and XDG_*, which name the user's own files (an
// interpreter's or tool's start-up code among them), and with HOME the core's own folder.
std::vector<std::string> core_environment(const CoreHostSetup& setup, const std::string& folder) {
    std::vector<std::string> env;
    for (const std::string& entry : setup.environment) {
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) {
            env.push_back(entry);
        }
    }
    env.push_back("HOME=" + folder);
    return env;
}

// On SOCK_SEQPACKET a read of 0 bytes is an empty message or the end of the stream, and neither
// recvmsg's length nor its flags (no MSG_EOR on AF_UNIX) tell which. The end comes only with the
// peer's close or its shutdown for writing, which raises POLLRDHUP for good; a message sent
// before it is still read first. So a 0 read without POLLRDHUP was an empty message, and one with
// it was the end, or an empty message from a peer already gone: nobody is left to answer.
bool peer_closed(int socket) {
    pollfd p{socket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Starts one core under a keeper of its own and hands the client its link and output; the host
// keeps only the guard, whose end closes when the keeper ends.
void start_core(int socket, const CoreHostSetup& setup, const wire::StartRequest& request,
                std::vector<UniqueFd>& guards) {
    if (guards.size() >= kMaxCores) {
        refuse(socket, "запущено слишком много движков");
        return;
    }
    std::string error;
    int code = 0;
    const auto core = resolve_core(setup, request.core, error, code);
    if (!core) {
        if (code == ENOENT) {
            report_failure(socket, platform::keeper_link::kFailedExec, ENOENT);
        } else {
            refuse(socket, error);
        }
        return;
    }
    const std::size_t slash = core->path.rfind('/');
    const std::string working_dir = slash == 0 ? "/" : core->path.substr(0, slash);
    std::vector<std::string> args = {core->path, "run", "-c", request.config};
    std::vector<std::string> env = core_environment(setup, working_dir);
    std::vector<char*> argv = platform::null_terminated(args);
    std::vector<char*> envp = platform::null_terminated(env);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        report_failure(socket, platform::keeper_link::kFailedSetup, errno);
        return;
    }
    UniqueFd guard(fds[0]);
    UniqueFd keeper_guard(fds[1]);
    const platform::linux_sys::KeeperPlan plan{
        argv.front(), argv.data(),        envp.data(),       working_dir.c_str(), -1,
        -1,           keeper_guard.get(), setup.before_exec, core->file.get()};
    platform::linux_sys::KeptStart started = platform::linux_sys::start_kept(plan);
    keeper_guard.reset();
    if (started.failed_step != nullptr) {
        report_failure(socket, platform::keeper_link::kFailedSetup, started.error);
        return;
    }
    // The keeper's first word: started, or the step that failed. Passed on as it is.
    const std::string report(started.report, sizeof started.report);
    const auto [stage, failure] = platform::keeper_link::decode(started.report);
    if (stage == platform::keeper_link::kFailedExec && failure == ENOENT) {
        // The file is there (it is open): run from its descriptor, only a script, whose
        // interpreter would look the file up again by a name, fails so.
        refuse(socket, core->named +
                           ": не запускается как программа (сценарий?); с правами "
                           "движок запускается только из проверенного файла");
        return;
    }
    if (report[0] != platform::keeper_link::kStarted) {
        wire::send_message(socket, std::string(1, wire::kFailed) + report);
        return;
    }
    const int handed[] = {started.link.get(), started.output.get()};
    if (wire::send_message(socket, report, handed, 2)) {
        guards.push_back(std::move(guard));
    }
    // Without the client's copy of the link the keeper ends the core at once.
}

// False once the client's end is closed.
bool handle(int socket, const CoreHostSetup& setup, std::vector<UniqueFd>& guards) {
    std::string message;
    std::vector<UniqueFd> ignored;  // the client hands over no descriptors: closed here
    const ssize_t n = wire::receive_message(socket, message, ignored);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    if (n == 0 && peer_closed(socket)) {
        return false;
    }
    if (n > static_cast<ssize_t>(wire::kMaxMessage)) {
        refuse(socket, "слишком длинный запрос");
        return true;
    }
    std::string error;
    const auto request = wire::decode_start(message, error);
    if (!request) {
        refuse(socket, error);
        return true;
    }
    start_core(socket, setup, *request, guards);
    return true;
}

}  // namespace

std::optional<ResolvedCore> resolve_core(const CoreHostSetup& setup, const std::string& core,
                                         std::string& error, int& code) {
    std::string path = setup.program_folder + "/tools/" + core;
    std::string from;  // "SINGBOX_PATH=<value>" when it chose the file
    if (core == "sing-box" && setup.singbox_path) {
        const std::string chosen = trim(*setup.singbox_path);
        if (!chosen.empty()) {
            path = chosen.front() == '/' ? chosen : setup.program_folder + "/" + chosen;
            from = "SINGBOX_PATH=" + chosen;
        }
    }
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        code = errno;
        error = (from.empty() ? path : from) + ": " + std::strerror(code);
        return std::nullopt;
    }
    ResolvedCore found;
    found.path = resolved;
    found.named = from.empty() ? found.path : from + " (" + found.path + ")";
    const std::size_t slash = found.path.rfind('/');
    code = EPERM;
    // The file's own name, not the name of a link to it: a link costs anybody nothing.
    if (found.path.compare(slash + 1, std::string::npos, core) != 0) {
        error = (from.empty() ? path : from) + " ведёт к " + found.path +
                ": с правами запускается только движок, файл с именем " + core;
        return std::nullopt;
    }
    // The launcher's own test of its program folder, for the core's folder and the file in it.
    ProgramFolder folder;
    folder.path = slash == 0 ? "/" : found.path.substr(0, slash);
    folder.dir = open_trusted_folder(folder.path, error);
    if (folder.dir) {
        found.file = open_trusted_program(folder, core.c_str(), error);
    }
    if (!found.file) {
        error = found.named + ": " + error;
        return std::nullopt;
    }
    return found;
}

void serve_core_host(int socket, const CoreHostSetup& setup) {
    std::vector<UniqueFd> guards;
    for (;;) {
        std::vector<pollfd> fds = {{socket, POLLIN, 0}};
        for (const UniqueFd& guard : guards) {
            fds.push_back({guard.get(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A keeper that ended closed its end of the guard: forget it.
        for (std::size_t i = fds.size() - 1; i > 0; --i) {
            if (fds[i].revents != 0) {
                guards.erase(guards.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
        }
        if (fds[0].revents != 0 && !handle(socket, setup, guards)) {
            return;
        }
    }
}

}  // namespace orvantix::elevate
