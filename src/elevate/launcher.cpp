#include "elevate/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elevate/client_environment.h"
#include "elevate/core_host.h"
#include "elevate/network_rights.h"
#include "elevate/pkexec_program.h"
#include "elevate/program_folder.h"
#include "elevate/refusal.h"
#include "platform/c_strings.h"
#include "platform/elevation.h"
#include "platform/executable_names.h"
#include "platform/linux/process/core_host_wire.h"
#include "platform/linux/process/process_sys.h"
#include "platform/logon_start.h"
#include "platform/polkit_check.h"
#include "platform/unique_fd.h"
#include "platform/user_account.h"

namespace orvantix::elevate {

namespace {

// A change of the autostart rule asked through the connect action's path, which a kept password
// or the autostart rule itself grants: refused, so that only the rule program's own action ever
// leads to the rule.
constexpr std::string_view kRuleOption = "--autostart-rule";

int refuse(const std::string& reason) {
    return elevate::refuse(platform::kLauncherFile, reason);
}

// The autostart entry's start: "--minimized", and not the client asking for rights (which passes
// its own arguments on).
bool logon_start(int argc, char** argv) {
    if (std::getenv(platform::kAskRightsEnv) != nullptr) {
        return false;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == std::string_view(platform::kMinimizedOption)) {
            return true;
        }
    }
    return false;
}

// The client as this user, without rights and without a prompt, told why in its environment;
// only returns when the client cannot be started.
int start_client_without_rights(const ProgramFolder& folder, platform::UniqueFd client,
                                const std::string& reason, int argc, char** argv) {
    std::fprintf(stderr, "%s: запуск без прав на настройку сети: %s\n", platform::kLauncherFile,
                 reason.c_str());
    std::vector<std::string> args = {folder.path_of(platform::kClientFile)};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<char*> argv_ptrs = platform::null_terminated(args);
    if (::setenv(platform::kNoRightsEnv, reason.c_str(), 1) != 0) {
        return refuse(std::string("setenv: ") + std::strerror(errno));
    }
    const int keep = client.get();
    platform::linux_sys::close_fds_except(&keep, 1);
    ::fexecve(client.get(), argv_ptrs.data(), environ);
    return refuse("не удалось запустить " + args.front() + ": " + std::strerror(errno));
}

// The core host's setup from what the client gets: its program folder, SINGBOX_PATH as the
// session had it, and a fixed small environment for the cores (the host adds HOME, the core's
// own folder, never the user's).
CoreHostSetup core_host_setup(const ProgramFolder& folder, const std::vector<std::string>& env,
                              const platform::UserAccount& user) {
    CoreHostSetup setup;
    setup.program_folder = folder.path;
    for (const std::string& entry : env) {
        if (entry.starts_with("SINGBOX_PATH=")) {
            setup.singbox_path = entry.substr(entry.find('=') + 1);
        }
    }
    setup.environment = {"USER=" + user.name, "LOGNAME=" + user.name,
                         std::string("PATH=") + kClientPath};
    setup.before_exec = raise_network_rights_for_exec;
    return setup;
}

// The core host's process, detached from the launcher (it is reparented, so the client never
// has it to reap). Once it is the user, it makes the client's socket pair, so that the client
// sees the host (its uid and pid) as the peer, and hands the client's end back over `bootstrap`.
// Ends when the client's end closes.
[[noreturn]] void run_core_host(const platform::UserAccount& user, int bootstrap,
                                const CoreHostSetup& setup) {
    if (::fork() != 0) {
        ::_exit(0);
    }
    // Out of the terminal's session: a Ctrl+C for the client is the client's to handle.
    ::setsid();
    platform::linux_sys::close_fds_except(&bootstrap, 1);
    // Standard error stays for the reason of a failure; nobody reads from or waits on the rest.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0) {
        ::_exit(kRefused);
    }
    ::close(null_fd);
    platform::linux_sys::reset_signals();
    ::signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!become_user_keeping_network_rights(user, error)) {
        refuse(error);
        ::_exit(kRefused);
    }
    int pair[2];
    if (::chdir("/") != 0 || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
        !platform::core_host_wire::send_message(bootstrap, "H", &pair[1], 1)) {
        ::_exit(kRefused);
    }
    ::close(pair[1]);
    ::close(bootstrap);
    serve_core_host(pair[0], setup);
    ::_exit(0);
}

int start_client(const ProgramFolder& folder, const platform::UserAccount& user,
                 const std::string& caller_environ, int argc, char** argv) {
    std::string error;
    platform::UniqueFd client = open_trusted_program(folder, platform::kClientFile, error);
    if (!client) {
        return refuse(error);
    }
    std::vector<std::string> args = {folder.path_of(platform::kClientFile)};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<std::string> env = client_environment(caller_environ, user);
    std::vector<char*> argv_ptrs = platform::null_terminated(args);
    std::vector<char*> env_ptrs = platform::null_terminated(env);
    const CoreHostSetup setup = core_host_setup(folder, env, user);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return refuse(std::string("socketpair: ") + std::strerror(errno));
    }
    platform::UniqueFd host_end(pair[0]);
    platform::UniqueFd bootstrap(pair[1]);
    const pid_t host = ::fork();
    if (host < 0) {
        return refuse(std::string("fork: ") + std::strerror(errno));
    }
    if (host == 0) {
        run_core_host(user, host_end.get(), setup);
    }
    int status = 0;
    while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
    }
    host_end.reset();
    std::string hello;
    std::vector<platform::UniqueFd> handed;
    if (platform::core_host_wire::receive_message(bootstrap.get(), hello, handed) <= 0 ||
        handed.size() != 1) {
        return refuse("не удалось запустить службу движков");
    }
    bootstrap.reset();
    platform::UniqueFd client_end = std::move(handed.front());

    if (!become_user_without_rights(user, error)) {
        return refuse(error);
    }
    // Root's working folder is none of the user's business; the home folder may be missing.
    if (::chdir(user.home.c_str()) != 0 && ::chdir("/") != 0) {
        return refuse(std::string("не удалось сменить папку: ") + std::strerror(errno));
    }
    // The host's socket at its agreed number, open across the exec; the program out of its way.
    if (client.get() == platform::kCoreHostFd) {
        client.reset(::fcntl(client.get(), F_DUPFD_CLOEXEC, platform::kCoreHostFd + 1));
    }
    if (client_end.get() == platform::kCoreHostFd) {
        ::fcntl(platform::kCoreHostFd, F_SETFD, 0);
        static_cast<void>(client_end.release());
    } else if (!client || ::dup2(client_end.get(), platform::kCoreHostFd) < 0) {
        return refuse(std::string("не удалось передать связь с движками: ") + std::strerror(errno));
    }
    // Nothing a root process was handed passes to the user's process (pkexec itself leaves
    // none; another caller might).
    const int keep[] = {client.get(), platform::kCoreHostFd};
    platform::linux_sys::close_fds_except(keep, 2);
    ::fexecve(client.get(), argv_ptrs.data(), env_ptrs.data());
    return refuse("не удалось запустить " + args.front() + ": " + std::strerror(errno));
}

}  // namespace

int run_launcher(int argc, char** argv) {
    if (std::find(argv + std::min(argc, 1), argv + argc, kRuleOption) != argv + argc) {
        return refuse(std::string(kRuleOption) +
                      " не принимается: правило автозапуска меняет только " +
                      platform::kAutostartRuleFile);
    }
    return run_pkexec_program(
        {platform::kLauncherFile, platform::kClientFile,
         [argc, argv](const ProgramFolder& folder, const platform::UserAccount& user,
                      const std::string& caller_environ) {
             return start_client(folder, user, caller_environ, argc, argv);
         },
         // At logon nobody may be asked: without the grant the client runs without rights.
         [argc, argv](const ProgramFolder& folder,
                      platform::UniqueFd& client) -> std::optional<int> {
             if (!logon_start(argc, argv)) {
                 return std::nullopt;
             }
             const auto grant = platform::check_polkit_grant(platform::kPkcheckPath,
                                                             platform::kPolkitActionId, ::getpid());
             if (grant.granted) {
                 return std::nullopt;
             }
             return start_client_without_rights(folder, std::move(client), grant.reason, argc,
                                                argv);
         }},
        argc, argv);
}

}  // namespace orvantix::elevate
