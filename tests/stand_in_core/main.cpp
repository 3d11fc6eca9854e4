// The stand-in core: one executable that the build places as tools/sing-box and tools/xray beside
// the test binaries that start cores. It takes the role its file name names and insists on being
// started as the client starts a core: `run -c <absolute path>` in the executable's own folder,
// standard input the null device, output and errors one pipe, the document as "config.json"
// (mode 0600) in "runtime/<core name>-<8 characters>" (mode 0700), one line of JSON in the
// client's own form. It checks the document strictly against the shapes the client's builders
// produce (unknown keys, types, values, ports, tags and the references between them, the users of
// the local inbounds), then serves SOCKS5 with user name and password on the document's local
// inbounds and routes each CONNECT by the document's rules. Any fault: one line
// "stand-in <role>: <what>" and exit status 1. SIGTERM or SIGINT end it with status 0.
//
// It never sends traffic off the machine: outbounds reach a target only through
// ORVANTIX_STANDIN_MAP, or when the target itself is a loopback literal; any other target gets a
// SOCKS5 error reply. The sing-box "socks" outbound makes a real SOCKS5 hop to the Xray stand-in.
//
// Environment, inherited from the test:
//   ORVANTIX_STANDIN_MAP       "host:port=127.0.0.1:port,..." ("[v6]:port" for IPv6 literals):
//                              where server and "direct" outbounds reach a target. Every endpoint
//                              must be loopback. An unmapped target gets reply 01. An entry
//                              "server@host:port=..." holds only for that server's outbounds.
//   ORVANTIX_STANDIN_DEAD      "address,...": servers (a sing-box outbound's "server", an Xray
//                              "vnext" address) whose outbounds refuse every connection: reply 05.
//   ORVANTIX_STANDIN_NO_IPV6   "1": IPv6 literal targets are refused: reply 04.
//   ORVANTIX_STANDIN_DUMP_DIR  a folder: at start, before any check, the document is copied there
//                              as "<configuration folder name>.json" and one JSON line
//                              {"pid", "core", "argv", "cwd"} is appended to "invocations.log".
// The next ones apply only to the cores named in ORVANTIX_STANDIN_FOR ("capability,checks": the
// core names of the configuration folders), or to every core when it is unset:
//   ORVANTIX_STANDIN_PRINT     bytes written to standard output at start, exactly as given
//                              (several lines, CR line ends, invalid UTF-8).
//   ORVANTIX_STANDIN_EXIT      a status 0..255: exit right after printing, before any check.
//   ORVANTIX_STANDIN_NO_LISTEN "1": check everything, then never listen.
//   ORVANTIX_STANDIN_LISTEN_DELAY_MS  milliseconds to wait, after the checks, before listening.
//   ORVANTIX_STANDIN_IGNORE_SIGTERM   "1": SIGTERM is ignored, so only SIGKILL ends the core. It
//                              takes effect once the program runs: wait for its port (or for
//                              its line in "invocations.log") before sending SIGTERM.
//   ORVANTIX_STANDIN_ESCAPE    "1": once listening, fork a process that moves to a session of
//                              its own, prints "escaped <pid>" and then only holds the listening
//                              sockets and the output until it is killed.
//
// Other SOCKS5 replies: 02 a rule took or rejected the connection (the IPv6 rejection, a DNS
// hijack); 05 the mapped endpoint refused; 07 a command other than CONNECT; 08 an unknown address
// type; through a hop, the next core's own code.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json_text.h"
#include "base/text.h"
#include "behaviour.h"
#include "invocation.h"
#include "plan.h"
#include "socks_server.h"

namespace {

using namespace orvantix::stand_in;
namespace fs = std::filesystem;
namespace json = orvantix::json;

void write_out(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Only system calls: the process forking it has threads.
[[noreturn]] void run_escaped() {
    ::setsid();
    char line[32] = "escaped ";
    char digits[12];
    int n = 0;
    for (pid_t pid = ::getpid(); pid > 0; pid /= 10) {
        digits[n++] = static_cast<char>('0' + pid % 10);
    }
    std::size_t at = 8;
    while (n > 0) {
        line[at++] = digits[--n];
    }
    line[at++] = '\n';
    (void)!::write(1, line, at);
    for (;;) {
        ::pause();
    }
}

[[noreturn]] void die(std::string_view role, const std::string& message) {
    write_out(2, "stand-in " + std::string(role) + ": " + message + "\n");
    ::_exit(1);
}

void write_private(const fs::path& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    if (fd >= 0) {
        write_out(fd, bytes);
        ::close(fd);
    }
}

// What a test may want to see of this start, written before anything can fail.
void record(const std::string& dir, int argc, const char* const* argv, const fs::path& config,
            const std::string& core) {
    if (dir.empty()) {
        return;
    }
    bool readable = false;
    const std::string text = config.empty() ? "" : read_file(config, readable);
    if (readable) {
        const std::string folder = config.parent_path().filename().string();
        write_private(fs::path(dir) / ((folder.empty() ? "config" : folder) + ".json"), text,
                      O_TRUNC);
    }
    json::Json line = {{"pid", ::getpid()}, {"core", core}, {"argv", json::Json::array()}};
    for (int i = 0; i < argc; ++i) {
        line["argv"].push_back(orvantix::text::sanitize_utf8(argv[i]));
    }
    std::error_code ec;
    line["cwd"] = orvantix::text::sanitize_utf8(fs::current_path(ec).string());
    write_private(fs::path(dir) / "invocations.log", json::dump(line) + "\n", O_APPEND);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Role role{};
    try {
        role = role_of(argc > 0 ? argv[0] : "");
    } catch (const InvocationError& e) {
        die("core", e.what());
    }
    const std::string_view name = role_name(role);
    const fs::path config = argc == 4 ? fs::path(argv[3]) : fs::path();
    const std::string core = core_name_of(config);

    Behaviour behaviour;
    try {
        behaviour = read_behaviour(core);
    } catch (const BehaviourError& e) {
        die(name, e.what());
    }
    // Signals are taken by the main thread alone; every later thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    if (behaviour.ignore_sigterm) {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        sigaddset(&stop, SIGTERM);
    }
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    record(behaviour.dump_dir, argc, argv, config, core);
    write_out(1, behaviour.print);
    if (behaviour.exit_status) {
        ::_exit(*behaviour.exit_status);
    }

    Plan plan;
    try {
        check_invocation(role, argc, argv);
        bool readable = false;
        const std::string text = read_file(config, readable);
        if (!readable) {
            die(name, "cannot read " + config.string());
        }
        const json::Json document = parse_document(text);
        validate(role, document);
        plan = make_plan(role, document);
    } catch (const InvocationError& e) {
        die(name, e.what());
    } catch (const DocumentError& e) {
        die(name, std::string("configuration: ") + e.what());
    }

    // Listening has a thread of its own, so that SIGTERM ends the core even while it waits.
    if (!behaviour.no_listen) {
        std::thread([&plan, &behaviour, name] {
            std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.listen_delay_ms));
            std::vector<int> sockets;
            try {
                for (const auto& l : plan.listeners) {
                    sockets.push_back(listen_on(l.port));
                }
            } catch (const std::runtime_error& e) {
                die(name, e.what());
            }
            if (behaviour.escape && ::fork() == 0) {
                run_escaped();
            }
            // The plan and the behaviour live until the process ends: main never returns.
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                std::thread(serve, sockets[i], std::cref(plan.listeners[i]), std::cref(plan),
                            std::cref(behaviour))
                    .detach();
            }
        }).detach();
    }
    int signal_number = 0;
    ::sigwait(&stop, &signal_number);
    ::_exit(0);
}
