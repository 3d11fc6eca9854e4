// The managed core against the stand-in core placed as tools/xray and tools/sing-box beside this
// test binary. The stand-in exits with a message when it is not started as a core must be (the
// arguments, folders, modes and the document's form), so a start that reaches readiness shows
// the invocation right.
#include "tunnel/managed_core.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "base/errors.h"
#include "net/socket.h"
#include "platform/core_host.h"
#include "platform/process_watch.h"
#include "support/core_host/core_host_process.h"
#include "support/files.h"
#include "support/net/tcp_listener.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "tunnel/core_support.h"
#include "tunnel/singbox_config.h"
#include "tunnel/xray_config.h"

namespace orvantix::vpn_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using orvantix::testing::ScopedEnv;
using orvantix::testing::TempDataDir;
using orvantix::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kExited = "Движок завершился при запуске. ";
constexpr const char* kNoAnswer = "Движок VPN не ответил при запуске";
// Seconds a core that listens may take to do so: only a loaded machine needs the length.
constexpr double kReady = 30;

vless::VlessServer reality_server() {
    vless::VlessServer s;
    s.address = "x1.example.net";
    s.port = 443;
    s.uuid = "u-1";
    s.flow = "xtls-rprx-vision";
    s.encryption = "mlkem768x25519plus.native.0rtt.KEY";
    s.security = "reality";
    s.network = "tcp";
    s.sni = "www.example.com";
    s.pbk = "PBK";
    return s;
}

Json xray_document(int port) {
    return xray_config::build_xray_config({{"proxy", port, reality_server()}}, "lo", "orvantix",
                                          "pw");
}

Json singbox_document(int port) {
    vless::VlessServer server = reality_server();
    server.encryption = "none";
    singbox_config::SingboxOptions options;
    options.username = "orvantix";
    options.password = "pw";
    options.health_port = port;
    return singbox_config::build_config(server, {}, options);
}

fs::path singbox_exe() {
    return app_dir() / "tools" / "sing-box";
}

using orvantix::testing::parent_of;
using orvantix::testing::read_file;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool accepts(int port) {
    try {
        net::connect_tcp("127.0.0.1", port, 0.2);
        return true;
    } catch (const OsError&) {
        return false;
    }
}

// The message of the failure `call` ends with, or "" when it returns.
template <typename Kind>
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Kind& e) {
        return e.what();
    }
    return "";
}

class ManagedCoreTest : public ::testing::Test {
  protected:
    fs::path runtime() const { return data_.path() / "runtime"; }

    // The pid of the only stand-in started so far (its record of the start).
    pid_t core_pid() const {
        std::ifstream in(dump_.path() / "invocations.log");
        std::string line;
        EXPECT_TRUE(std::getline(in, line)) << "the stand-in left no record";
        return line.empty() ? -1 : json::parse(line).at("pid").get<pid_t>();
    }

    // For a core that never listens: its port held shut, so that no server of another test
    // running meanwhile can answer there in its place.
    void keep_port_shut() {
        shut_.emplace(SOCK_STREAM);
        port_ = shut_->port();
        doc_ = xray_document(port_);
    }

    TempDataDir data_;
    TempDir dump_;
    ScopedEnv dump_env_{"ORVANTIX_STANDIN_DUMP_DIR", dump_.path().string()};
    int port_ = free_local_port();
    Json doc_ = xray_document(port_);
    CancelEvent cancel_;
    std::optional<orvantix::testing::ClosedPort> shut_;
};

TEST_F(ManagedCoreTest, StartsBecomesReadyAndClosesClean) {
    ManagedCore core(xray_path(), doc_, "xray");
    ASSERT_TRUE(core.directory().has_value());
    const fs::path dir = *core.directory();
    EXPECT_EQ(dir.parent_path(), runtime());
    EXPECT_THAT(dir.filename().string(), ::testing::MatchesRegex("xray-[a-z0-9_]{8}"));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(core.config_path(), dir / "config.json");
    EXPECT_EQ(read_file(core.config_path()), json::dump(doc_));
    EXPECT_EQ(mode_of(core.config_path()), 0600u);
    EXPECT_TRUE(core.running());

    core.wait_port(port_, cancel_, kReady);
    EXPECT_FALSE(fs::exists(core.config_path()));
    EXPECT_TRUE(fs::is_directory(dir));
    core.wait_port(port_, cancel_, kReady);  // ready again at once, the file being gone already

    const pid_t pid = core_pid();
    core.close();
    EXPECT_FALSE(core.running());
    EXPECT_FALSE(core.directory().has_value());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_directory(runtime()));
    EXPECT_TRUE(gone(pid));

    core.close();  // a second close finds nothing left to do
    EXPECT_TRUE(fs::is_empty(runtime()));
}

TEST_F(ManagedCoreTest, TwoCoresOfOneNameGetTheirOwnFolders) {
    ScopedEnv never("ORVANTIX_STANDIN_NO_LISTEN", "1");
    ManagedCore a(xray_path(), doc_, "xray");
    ManagedCore b(xray_path(), doc_, "xray");
    EXPECT_NE(a.directory(), b.directory());
    a.close();
    EXPECT_TRUE(fs::exists(b.config_path()));
}

// A logger stays bound to the data folder of its first use in the process. The log test keeps
// one data folder for the whole process and a core name no other test here uses, so that it
// finds the log on every run (repeated and shuffled runs included).
const fs::path& log_data_dir() {
    static const TempDir dir;
    return dir.path();
}

TEST_F(ManagedCoreTest, OutputLinesReachTheCoreLogRedacted) {
    ScopedEnv data("ORVANTIX_VPN_DATA_DIR", log_data_dir().string());
    const fs::path log_file = log_data_dir() / "logs" / "checks.log";
    const std::size_t before = read_file(log_file).size();
    const std::string link = "vless://0f8e2d4c-1111-2222-3333-444455556666@h.example:443?x=1";
    ScopedEnv print("ORVANTIX_STANDIN_PRINT",
                    "started\n  password=hunter2 \t\nlink " + link + "\n\n");
    ManagedCore core(xray_path(), doc_, "checks");
    core.wait_port(port_, cancel_, kReady);
    core.close();

    const std::vector<std::string> expected = {"started",
                                               runtime_support::redact("password=hunter2"),
                                               runtime_support::redact("link " + link), ""};
    EXPECT_EQ(core.last_lines(), expected);
    const std::string log = read_file(log_file).substr(before);
    for (const auto& line : expected) {
        EXPECT_THAT(log, HasSubstr(" INFO " + line + "\r\n"));
    }
    EXPECT_THAT(log, Not(HasSubstr("hunter2")));
    EXPECT_THAT(log, Not(HasSubstr("0f8e2d4c")));
}

struct EarlyExit {
    const char* what;
    std::string output;
    std::vector<std::string> kept;
    std::string detail;
};

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

std::vector<EarlyExit> early_exits() {
    std::string twenty;
    std::vector<std::string> last_twelve;
    for (int i = 1; i <= 20; ++i) {
        std::string line = "l";
        line += std::to_string(i);
        twenty += line + "\n";
        if (i > 8) {
            last_twelve.push_back(line);
        }
    }
    const std::string zhe150 = repeat("ж", 150);
    // Output that is still being read when the exit is seen.
    std::string flood;
    std::vector<std::string> flood_kept;
    for (int i = 0; i < 40; ++i) {
        const std::string line(3000, static_cast<char>('a' + i % 26));
        flood += line + "\n";
        if (i >= 31) {
            flood_kept.push_back(line);
        }
    }
    flood += "x\ny\nlast\n";
    flood_kept.insert(flood_kept.end(), {"x", "y", "last"});
    return {
        {"five lines", "l1\nl2\nl3\nl4\nl5\n", {"l1", "l2", "l3", "l4", "l5"}, "l3 l4 l5"},
        {"no output", "", {}, ""},
        {"blank and empty lines count", "\n \t\nx", {"", "", "x"}, "  x"},
        {"more than twelve lines", twenty, last_twelve, "l18 l19 l20"},
        {"CR line ends and invalid UTF-8",
         "one\rtwo\r\n\xFFthree\xC3\r  four",
         {"one", "two", "\uFFFDthree\uFFFD", "four"},
         "two \uFFFDthree\uFFFD four"},
        {"cut to 400 characters",
         zhe150 + "\n" + zhe150 + "\n" + zhe150 + "\n",
         {zhe150, zhe150, zhe150},
         zhe150 + " " + zhe150 + " " + repeat("ж", 98)},
        {"a long output just before the exit", flood, flood_kept, "x y last"},
    };
}

TEST_F(ManagedCoreTest, ACoreThatExitsEarlyShowsItsLastLines) {
    keep_port_shut();
    for (const auto& c : early_exits()) {
        SCOPED_TRACE(c.what);
        ScopedEnv print("ORVANTIX_STANDIN_PRINT", c.output);
        ScopedEnv exit("ORVANTIX_STANDIN_EXIT", "1");
        ManagedCore core(xray_path(), doc_, "xray");
        const std::string message =
            failure<RuntimeFailure>([&] { core.wait_port(port_, cancel_, kReady); });
        EXPECT_EQ(message, kExited + c.detail);
        EXPECT_EQ(core.last_lines(), c.kept);
        EXPECT_FALSE(core.running());
        core.close();
        EXPECT_FALSE(core.directory().has_value());
    }
}

TEST_F(ManagedCoreTest, ACoreThatNeverListensTimesOut) {
    ScopedEnv never("ORVANTIX_STANDIN_NO_LISTEN", "1");
    keep_port_shut();
    ManagedCore core(xray_path(), doc_, "xray");
    EXPECT_EQ(failure<RuntimeFailure>([&] { core.wait_port(port_, cancel_, 0.5); }), kNoAnswer);
    EXPECT_TRUE(core.running());  // the caller closes it
    EXPECT_TRUE(fs::exists(core.config_path()));
}

TEST_F(ManagedCoreTest, CancelDuringTheWait) {
    ScopedEnv never("ORVANTIX_STANDIN_NO_LISTEN", "1");
    keep_port_shut();
    ManagedCore core(xray_path(), doc_, "xray");
    std::thread canceller([this] {
        std::this_thread::sleep_for(300ms);
        cancel_.set();
    });
    const std::string message =
        failure<InterruptedError>([&] { core.wait_port(port_, cancel_, 8); });
    canceller.join();
    EXPECT_EQ(message, "Подключение отменено");
}

TEST_F(ManagedCoreTest, CancelBeforeTheCallWinsOverAPortThatAnswers) {
    ManagedCore core(xray_path(), doc_, "xray");
    core.wait_port(port_, cancel_, kReady);
    cancel_.set();
    EXPECT_EQ(failure<InterruptedError>([&] { core.wait_port(port_, cancel_, kReady); }),
              "Подключение отменено");
}

TEST_F(ManagedCoreTest, NoTimeLeftFailsAtOnceWithoutAConnection) {
    // A listener of our own, so that an attempt would show as a queued connection.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    ManagedCore core(xray_path(), doc_, "xray");
    cancel_.set();
    for (double timeout : {0.0, -1.0}) {
        EXPECT_EQ(failure<RuntimeFailure>([&] { core.wait_port(port, cancel_, timeout); }),
                  kNoAnswer)
            << timeout;
    }
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

TEST_F(ManagedCoreTest, APortThatAnswersIsNotReadyWhileTheDocumentCannotBeDeleted) {
    ManagedCore core(xray_path(), doc_, "xray");
    ASSERT_TRUE(eventually([&] { return accepts(port_); }));
    fs::remove(core.config_path());
    fs::create_directory(core.config_path());
    std::ofstream(core.config_path() / "keep") << "x";

    EXPECT_EQ(failure<RuntimeFailure>([&] { core.wait_port(port_, cancel_, 0.5); }), kNoAnswer);
    const fs::path dir = *core.directory();
    core.close();
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ManagedCoreTest, ACoreThatIgnoresSigtermIsKilled) {
    ScopedEnv ignore("ORVANTIX_STANDIN_IGNORE_SIGTERM", "1");
    ManagedCore core(xray_path(), doc_, "xray");
    core.wait_port(port_, cancel_, kReady);  // listening: SIGTERM is ignored by now
    const pid_t pid = core_pid();
    const auto start = std::chrono::steady_clock::now();
    core.close();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);  // the kill path was taken
    EXPECT_FALSE(core.running());
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(fs::is_empty(runtime()));
}

// A core whose end cannot be seen (its keeper is stopped, as a process stuck in the kernel
// would be) still loses its job and its folder before close reports the time-out; dropping it
// afterwards does not wait through the same terminate and kill once more.
TEST_F(ManagedCoreTest, ACoreThatOutlivesTheKillStillLosesItsFolder) {
    std::optional<ManagedCore> core(std::in_place, xray_path(), doc_, "xray");
    core->wait_port(port_, cancel_, kReady);
    const pid_t pid = core_pid();
    const pid_t keeper_pid = parent_of(pid);
    ASSERT_GT(keeper_pid, 1);
    // Signals through a pidfd: the keeper may be gone and its pid reused by the time the test
    // lets it go on.
    struct Resume {
        platform::UniqueFd keeper;
        ~Resume() { orvantix::testing::signal_watched(keeper, SIGCONT); }
    } resume{orvantix::testing::watch(keeper_pid)};
    ASSERT_TRUE(resume.keeper);
    ASSERT_EQ(parent_of(pid), keeper_pid);  // the pidfd is the keeper's, not a newcomer's
    orvantix::testing::signal_watched(resume.keeper, SIGSTOP);

    const fs::path dir = *core->directory();
    EXPECT_THAT(failure<TimeoutError>([&] { core->close(); }), Not(IsEmpty()));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(core->directory().has_value());
    EXPECT_TRUE(core->running());

    const auto dropped = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);

    // The job's kill, queued meanwhile, now takes effect.
    orvantix::testing::signal_watched(resume.keeper, SIGCONT);
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

// A process the core started in a session of its own, holding the core's listening port and
// its output, ends with the core: the close leaves the port refusing connections.
TEST_F(ManagedCoreTest, WhatTheCoreStartedEndsWithItWhereverItMoved) {
    ScopedEnv escape("ORVANTIX_STANDIN_ESCAPE", "1");
    ManagedCore core(xray_path(), doc_, "xray");
    core.wait_port(port_, cancel_, kReady);
    platform::UniqueFd escaped;
    ASSERT_TRUE(eventually(
        [&] {
            for (const std::string& line : core.last_lines()) {
                if (line.starts_with("escaped ")) {
                    escaped = orvantix::testing::watch(std::stoi(line.substr(8)));
                    return true;
                }
            }
            return false;
        },
        30s));
    ASSERT_TRUE(escaped);
    const pid_t pid = core_pid();

    core.close();
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(orvantix::testing::ends_within(escaped, 0ms));
    EXPECT_FALSE(accepts(port_));
    orvantix::testing::kill_watched(escaped);
}

TEST_F(ManagedCoreTest, AFailedStartLeavesNoFolder) {
    Json bad_text = doc_;
    bad_text["log"]["loglevel"] = std::string("\xFF");
    const struct {
        const char* what;
        fs::path executable;
        Json document;
        bool os_error;  // else TypeError
    } cases[] = {
        {"missing executable", app_dir() / "tools" / "missing", doc_, true},
        {"a folder as the executable", app_dir() / "tools", doc_, true},
        {"a document without a JSON text", xray_path(), bad_text, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = [&] { ManagedCore core(c.executable, c.document, "xray"); };
        if (c.os_error) {
            EXPECT_THROW(start(), OsError);
        } else {
            EXPECT_THROW(start(), TypeError);
        }
        EXPECT_TRUE(fs::is_directory(runtime()));
        EXPECT_TRUE(fs::is_empty(runtime()));
    }
}

// The names of this process's threads.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.insert(name);
    }
    return names;
}

TEST_F(ManagedCoreTest, TheOutputThreadIsNamedAfterTheCore) {
    ScopedEnv never("ORVANTIX_STANDIN_NO_LISTEN", "1");
    const struct {
        fs::path executable;
        Json document;
        const char* name;
        const char* thread;
    } cases[] = {
        {xray_path(), doc_, "xray", "vpn-log-xray"},
        {singbox_exe(), singbox_document(port_), "sing-box", "vpn-log-sing-bo"},
    };
    for (const auto& c : cases) {
        ManagedCore core(c.executable, c.document, c.name);
        EXPECT_TRUE(eventually([&] { return thread_names().count(c.thread) == 1; }, 2s))
            << c.thread;
        EXPECT_TRUE(core.running())
            << c.name << ": " << ::testing::PrintToString(core.last_lines());
        core.close();
    }
}

// A client without rights starts its cores through a core host: the managed core must not tell
// the difference (output, readiness, terminate and kill, exit code, the job, close).
class ManagedCoreThroughHost : public ManagedCoreTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the host runs only cores that root alone may change; needs root";
        }
    }
    void TearDown() override { platform::use_core_host(platform::UniqueFd()); }

    // A host serving the test's program folder with the environment as it is now (the
    // stand-in core's instructions).
    void start_host(const elevate::CoreHostSetup& setup) {
        platform::use_core_host(orvantix::testing::start_core_host_process(setup, true).link);
        ASSERT_TRUE(platform::core_host_connected());
    }
    void start_host(std::optional<std::string> singbox_path = std::nullopt) {
        start_host(setup(std::move(singbox_path)));
    }
    static elevate::CoreHostSetup setup(std::optional<std::string> singbox_path) {
        return {app_dir().string(), std::move(singbox_path),
                orvantix::testing::current_environment(), nullptr};
    }
};

TEST_F(ManagedCoreThroughHost, StartsBecomesReadyAndClosesClean) {
    start_host();
    ManagedCore core(xray_path(), doc_, "xray");
    core.wait_port(port_, cancel_, kReady);
    const pid_t pid = core_pid();
    core.close();
    EXPECT_FALSE(core.running());
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(fs::is_empty(runtime()));
}

// The host's cores end with it, and the managed core sees its core gone.
TEST_F(ManagedCoreThroughHost, TheCoreEndsWithTheHost) {
    start_host();
    ManagedCore core(xray_path(), doc_, "xray");
    core.wait_port(port_, cancel_, kReady);
    const pid_t pid = core_pid();
    platform::use_core_host(platform::UniqueFd());
    EXPECT_TRUE(eventually([&] { return gone(pid); }, 60s));
    EXPECT_TRUE(eventually([&] { return !core.running(); }, 60s));
    core.close();
    EXPECT_TRUE(fs::is_empty(runtime()));
}

// A host that stops answering counts as gone within the limit: the start fails as with a closed
// host, and the closed link ends the host and its cores once it runs again.
TEST_F(ManagedCoreThroughHost, AHostThatStopsAnsweringIsDroppedWithItsCores) {
    const elevate::CoreHostSetup setup{app_dir().string(), std::nullopt,
                                       orvantix::testing::current_environment(), nullptr};
    auto host = orvantix::testing::start_core_host_process(setup, true);
    const pid_t host_pid = host.pid;
    platform::use_core_host(std::move(host.link));
    ManagedCore core(xray_path(), doc_, "xray");
    core.wait_port(port_, cancel_, kReady);

    ASSERT_EQ(::kill(host_pid, SIGSTOP), 0);
    // Resumed once, however the test ends: it stays unreaped until then, so the pid is its.
    struct Resume {
        pid_t pid;
        void operator()() {
            if (pid > 0) {
                ::kill(pid, SIGCONT);
                pid = -1;
            }
        }
        ~Resume() { (*this)(); }
    } resume{host_pid};
    const auto began = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] {
        return failure<OsError>([&] { ManagedCore(xray_path(), doc_, "xray"); });
    });
    ASSERT_EQ(second.wait_for(platform::kCoreHostAnswerLimit + 30s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - began, platform::kCoreHostAnswerLimit);
    const std::string error = second.get();
    EXPECT_THAT(error, ::testing::HasSubstr("Служба запуска движков недоступна"));
    EXPECT_FALSE(platform::core_host_connected());

    resume();
    EXPECT_TRUE(eventually([&] { return gone(host_pid); }, 60s));
    // The host may have started the request it found on waking; that core goes as well.
    std::ifstream in(dump_.path() / "invocations.log");
    for (std::string line; std::getline(in, line);) {
        const pid_t pid = json::parse(line).at("pid").get<pid_t>();
        EXPECT_TRUE(eventually([&] { return gone(pid); }, 60s)) << pid;
    }
    EXPECT_TRUE(eventually([&] { return !core.running(); }, 60s));
    core.close();
}

TEST_F(ManagedCoreThroughHost, ACoreThatExitsEarlyShowsItsLastLines) {
    keep_port_shut();
    ScopedEnv print("ORVANTIX_STANDIN_PRINT", "first\nlast");
    ScopedEnv exit("ORVANTIX_STANDIN_EXIT", "1");
    start_host();
    ManagedCore core(xray_path(), doc_, "xray");
    const std::string message =
        failure<RuntimeFailure>([&] { core.wait_port(port_, cancel_, kReady); });
    EXPECT_THAT(message, HasSubstr("last"));
    EXPECT_FALSE(core.running());
    core.close();
}

// A core the host will not run fails the start with the host's reason, whole: the connect error
// the user is shown and the log's line carry it.
TEST_F(ManagedCoreThroughHost, ARefusedCoreFailsTheStartWithTheHostsWholeReason) {
    const elevate::CoreHostSetup refusing = setup("/usr/bin/env");
    std::string reason;
    int code = 0;
    ASSERT_FALSE(elevate::resolve_core(refusing, "sing-box", reason, code));
    start_host(refusing);
    const std::string message =
        failure<OsError>([&] { ManagedCore core(singbox_exe(), doc_, "sing-box"); });
    EXPECT_THAT(message, HasSubstr(reason));
    EXPECT_TRUE(fs::is_empty(runtime()));
}

TEST_F(ManagedCoreThroughHost, ACoreThatIgnoresSigtermIsKilled) {
    ScopedEnv ignore("ORVANTIX_STANDIN_IGNORE_SIGTERM", "1");
    start_host();
    ManagedCore core(xray_path(), doc_, "xray");
    core.wait_port(port_, cancel_, kReady);
    const pid_t pid = core_pid();
    core.close();
    EXPECT_FALSE(core.running());
    EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace orvantix::vpn_engine
