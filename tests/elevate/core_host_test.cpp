// The core host, served in a child process of the test, asked as a client (or an attacker with
// the client's socket) would ask it.
#include "elevate/core_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "launch_harness.h"
#include "platform/file_io.h"
#include "platform/linux/process/core_host_wire.h"
#include "platform/linux/process/keeper_link.h"
#include "platform/linux/process/process_sys.h"
#include "platform/unique_fd.h"
#include "support/core_host/core_host_process.h"
#include "support/processes.h"

namespace orvantix::testing {
namespace {

namespace fs = std::filesystem;
namespace wire = platform::core_host_wire;
using elevate::CoreHostSetup;
using platform::UniqueFd;

constexpr int kEndWaitMs = 60'000;

struct Answer {
    char kind = 0;
    std::string text;  // after the kind
    std::vector<UniqueFd> fds;
};

// True once the process behind `pidfd` has ended, within kEndWaitMs.
bool ends(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, kEndWaitMs) == 1;
}

class CoreHost : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the cores must be root's; needs root";
        }
        // A core that says it is up and stays.
        fs::copy_file(ORVANTIX_WAITING_CORE, folder_.core(), fs::copy_options::overwrite_existing);
        fs::permissions(folder_.core(), fs::perms(0755));
    }
    void TearDown() override { stop_host(); }
    void stop_host() {
        client_.reset();
        if (host_ > 0) {
            ::kill(host_, SIGKILL);
            ::waitpid(host_, nullptr, 0);
            host_ = -1;
        }
    }

    // Serves `setup` in a child process; the test holds the client's end.
    void start_host(const CoreHostSetup& setup) {
        CoreHostProcess host = start_core_host_process(setup, false);
        host_ = host.pid;
        client_ = std::move(host.link);
        host_fd_.reset(platform::linux_sys::pidfd_open(host_));
    }
    CoreHostSetup setup() const {
        return {folder_.path().string(), std::nullopt, {"PATH=/usr/bin:/bin"}, nullptr};
    }

    Answer ask(std::string_view message) {
        Answer answer;
        EXPECT_TRUE(wire::send_message(client_.get(), message));
        std::string text;
        const ssize_t n = wire::receive_message(client_.get(), text, answer.fds);
        EXPECT_GT(n, 0);
        if (n > 0) {
            answer.kind = text[0];
            answer.text = text.substr(1);
        }
        return answer;
    }
    Answer start(const std::string& core, const std::string& config = "/c") {
        return ask(wire::encode_start({core, config}));
    }

    // The first line of a started core's output.
    static std::string first_line(const Answer& started) {
        std::string line;
        char c;
        while (::read(started.fds[1].get(), &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
    static int pid_of(const Answer& started) {
        return platform::keeper_link::decode((std::string(1, started.kind) + started.text).data())
            .second;
    }

    ProgramFolder folder_;
    pid_t host_ = -1;
    UniqueFd host_fd_;
    UniqueFd client_;
};

TEST_F(CoreHost, StartsItsOwnCoreAndHandsOverItsLinkAndOutput) {
    start_host(setup());
    const Answer started = start("sing-box", "/tmp/x y");
    ASSERT_EQ(started.kind, wire::kStarted) << started.text;
    ASSERT_EQ(started.fds.size(), 2u);
    EXPECT_EQ(first_line(started), "up run -c /tmp/x y");
    // The keeper's link works as a child's own: SIGTERM through it, then the end report.
    const char terminate = platform::keeper_link::kTerminate;
    ASSERT_EQ(::send(started.fds[0].get(), &terminate, 1, 0), 1);
    char report[platform::keeper_link::kMessageSize];
    ASSERT_EQ(::recv(started.fds[0].get(), report, sizeof report, 0), sizeof report);
    const auto [kind, status] = platform::keeper_link::decode(report);
    EXPECT_EQ(kind, platform::keeper_link::kExited);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// No core outlives the host, and the host ends with its client's end of the socket, even while
// somebody still holds the core's link: when the end closes, and when the client only shuts its
// end for writing (the host can never be asked again; an empty message must not pass for it).
TEST_F(CoreHost, ClosingTheClientsSocketEndsTheHostAndItsCores) {
    for (const bool shut_only : {false, true}) {
        SCOPED_TRACE(shut_only ? "shut for writing" : "closed");
        start_host(setup());
        const Answer started = start("sing-box");
        ASSERT_EQ(started.kind, wire::kStarted) << started.text;
        ASSERT_EQ(first_line(started), "up run -c /c");
        const UniqueFd core(platform::linux_sys::pidfd_open(pid_of(started)));
        ASSERT_TRUE(core);
        if (shut_only) {
            ASSERT_EQ(::shutdown(client_.get(), SHUT_WR), 0);
        } else {
            client_.reset();
        }
        EXPECT_TRUE(ends(host_fd_.get()));
        EXPECT_TRUE(ends(core.get()));
        stop_host();
    }
}

TEST_F(CoreHost, AKilledClientTakesTheHostAndItsCoresAlong) {
    start_host(setup());
    int pid_pipe[2];
    ASSERT_EQ(::pipe2(pid_pipe, O_CLOEXEC), 0);
    UniqueFd pid_read(pid_pipe[0]);
    UniqueFd pid_write(pid_pipe[1]);
    // The client: the only holder of the host's socket and of the core's link and output.
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        const Answer started = start("sing-box");
        const int pid = started.kind == wire::kStarted ? pid_of(started) : -1;
        platform::write_all(pid_write.get(), &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    client_.reset();
    pid_write.reset();
    int core_pid = -1;
    ASSERT_EQ(::read(pid_read.get(), &core_pid, sizeof core_pid), sizeof core_pid);
    ASSERT_GT(core_pid, 0);
    const UniqueFd core(platform::linux_sys::pidfd_open(core_pid));
    ASSERT_TRUE(core);
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    EXPECT_TRUE(ends(host_fd_.get()));
    EXPECT_TRUE(ends(core.get()));
}

TEST_F(CoreHost, RefusesAnythingButAStartOfItsOwnCores) {
    start_host(setup());
    const std::string long_path = std::string("/").append(wire::kMaxString, 'a');
    const std::string zero(1, '\0');
    struct Case {
        const char* what;
        std::string message;
    };
    const Case cases[] = {
        {"another program", wire::encode_start({"bash", "/c"})},
        {"a path", wire::encode_start({"/bin/sh", "/c"})},
        {"a path into tools", wire::encode_start({"../tools/sing-box", "/c"})},
        {"a name with a NUL", "Ssing-box" + zero + "x" + zero + "/c" + zero},
        {"a relative configuration", wire::encode_start({"sing-box", "c.json"})},
        {"no configuration", wire::encode_start({"sing-box", ""})},
        {"arguments of its own", "Sxray" + zero + "/c" + zero + "-e" + zero},
        {"an unknown request", "Xsing-box" + zero + "/c" + zero},
        {"an unterminated request", "Ssing-box" + zero + "/c"},
        {"the name alone", "Sxray" + zero},
        {"a path too long", wire::encode_start({"xray", long_path})},
        {"an oversized message", std::string("S").append(wire::kMaxMessage + 10, 'a')},
        // A read of 0 bytes, as the end of the stream reads: the host must tell them apart.
        {"an empty message", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = ask(c.message);
        EXPECT_EQ(answer.kind, wire::kRefused);
        EXPECT_FALSE(answer.text.empty());
        EXPECT_TRUE(answer.fds.empty());
    }
    // Still serving after all of it.
    const Answer started = start("sing-box");
    ASSERT_EQ(started.kind, wire::kStarted) << started.text;
    EXPECT_EQ(first_line(started), "up run -c /c");
}

// SINGBOX_PATH names the sing-box core only where nobody but root could have put it there, and
// only a file of the core's own name, links resolved: a root-owned interpreter or tool named
// instead would run the user's own code with the capabilities.
TEST_F(CoreHost, SingboxPathOnlyARealCoreWhereRootAloneMayChangeIt) {
    const fs::path place = folder_.path() / "elsewhere";
    fs::create_directories(place / "deeper");
    fs::permissions(place, fs::perms(0755));
    fs::permissions(place / "deeper", fs::perms(0755));
    const auto core_at = [&](const fs::path& file, unsigned mode) {
        fs::copy_file(folder_.core(), file, fs::copy_options::overwrite_existing);
        fs::permissions(file, fs::perms(mode));
    };
    const fs::path real = place / "deeper" / "sing-box";
    const fs::path other = place / "deeper" / "box";
    const fs::path longer = place / "deeper" / "sing-box-old";
    struct Case {
        const char* what;
        std::function<std::string()> arrange;  // gives SINGBOX_PATH
        char answer;
        std::string named = {};  // the file a refusal names
        std::string why = {};    // and, where given, what it says of it
    };
    const Case cases[] = {
        {"root's core in root's folders",
         [&] {
             core_at(real, 0755);
             return "  " + real.string() + "\n";
         },
         wire::kStarted},
        {"relative to the program folder",
         [&] {
             core_at(real, 0755);
             return std::string("elsewhere/deeper/sing-box");
         },
         wire::kStarted},
        {"a link of another name to root's core",
         [&] {
             core_at(real, 0755);
             fs::create_symlink(real, folder_.path() / "link");
             return (folder_.path() / "link").string();
         },
         wire::kStarted},
        {"root's file of another name",
         [&] {
             core_at(other, 0755);
             return other.string();
         },
         wire::kRefused, other.string()},
        // The core's name exactly, not a name that begins with it (a real core beside it).
        {"root's file of a longer name",
         [&] {
             core_at(real, 0755);
             core_at(longer, 0755);
             return longer.string();
         },
         wire::kRefused, longer.string()},
        // Its interpreter would open the file again by its name: not the file that was checked.
        {"root's script of the core's name",
         [&] {
             std::ofstream(real) << "#!/bin/sh\necho up\nexec sleep 600\n";
             fs::permissions(real, fs::perms(0755));
             return real.string();
         },
         wire::kRefused, real.string()},
        {"a link named sing-box to root's file of another name",
         [&] {
             core_at(other, 0755);
             fs::create_symlink(other, place / "sing-box");
             return (place / "sing-box").string();
         },
         wire::kRefused, other.string()},
        {"a file others may write",
         [&] {
             core_at(place / "sing-box", 0757);
             return (place / "sing-box").string();
         },
         wire::kRefused, (place / "sing-box").string()},
        {"a folder its group may write",
         [&] {
             core_at(real, 0755);
             fs::permissions(place, fs::perms(0775));
             return real.string();
         },
         wire::kRefused, place.string()},
        {"a file of another user",
         [&] {
             core_at(place / "sing-box", 0755);
             EXPECT_EQ(::chown((place / "sing-box").c_str(), 4242, 4242), 0);
             return (place / "sing-box").string();
         },
         wire::kRefused, (place / "sing-box").string()},
        {"a link to a core in a folder of another user",
         [&] {
             core_at(real, 0755);
             EXPECT_EQ(::chown((place / "deeper").c_str(), 4242, 4242), 0);
             fs::create_symlink(real, folder_.path() / "link");
             return (folder_.path() / "link").string();
         },
         wire::kRefused, (place / "deeper").string()},
        // A folder of the core's name passes the name and the owner: its kind is the reason.
        {"a folder of the core's name",
         [&] {
             fs::create_directory(place / "sing-box");
             fs::permissions(place / "sing-box", fs::perms(0755));
             return (place / "sing-box").string();
         },
         wire::kRefused, (place / "sing-box").string(), "не обычный файл"},
        {"missing", [&] { return (place / "none").string(); }, wire::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(folder_.path() / "link");
        fs::remove(place / "sing-box");
        fs::remove(real);
        fs::permissions(place, fs::perms(0755));
        EXPECT_EQ(::chown((place / "deeper").c_str(), 0, 0), 0);
        CoreHostSetup s = setup();
        s.singbox_path = c.arrange();
        start_host(s);
        const Answer answer = start("sing-box");
        EXPECT_EQ(answer.kind, c.answer) << answer.text;
        if (answer.kind == wire::kFailed) {
            const auto [stage, code] = platform::keeper_link::decode((answer.text).data());
            EXPECT_EQ(stage, platform::keeper_link::kFailedExec);
            EXPECT_EQ(code, ENOENT);
        }
        if (answer.kind == wire::kRefused) {
            // What the user set, and what it came to.
            EXPECT_NE(answer.text.find("SINGBOX_PATH=" + *s.singbox_path), std::string::npos)
                << answer.text;
            EXPECT_NE(answer.text.find(c.named), std::string::npos) << answer.text;
            EXPECT_NE(answer.text.find(c.why), std::string::npos) << answer.text;
        }
        // xray never follows SINGBOX_PATH.
        EXPECT_EQ(start("xray").kind, wire::kFailed);
        stop_host();
    }
}

// A core's environment names nothing of the user's, whatever the setup holds: HOME is the core's
// own folder, and no XDG_* passes. Read from the running core as the kernel holds it, where an
// entry named twice shows twice.
TEST_F(CoreHost, ACoreGetsItsOwnFolderAsHomeAndNoXdgVariable) {
    CoreHostSetup s = setup();
    s.environment = {"PATH=/usr/bin:/bin",
                     "HOME=/home/someone",
                     "XDG_CONFIG_HOME=/home/someone/.config",
                     "HOME=/home/someone/again",
                     "XDG_RUNTIME_DIR=/run/user/4242",
                     "LANG=C.UTF-8"};
    start_host(s);
    const Answer started = start("sing-box");
    ASSERT_EQ(started.kind, wire::kStarted) << started.text;
    // Up, so its environment is the exec's.
    ASSERT_EQ(first_line(started), "up run -c /c");
    std::string environ_text;
    const UniqueFd environ_file(
        ::open(("/proc/" + std::to_string(pid_of(started)) + "/environ").c_str(), O_RDONLY));
    ASSERT_TRUE(environ_file);
    ASSERT_TRUE(platform::read_all(environ_file.get(), environ_text));
    std::vector<std::string> homes;
    bool lang = false;
    std::istringstream entries(environ_text);
    for (std::string entry; std::getline(entries, entry, '\0');) {
        EXPECT_FALSE(entry.starts_with("XDG_")) << entry;
        if (entry.starts_with("HOME=")) {
            homes.push_back(entry);
        }
        lang = lang || entry == "LANG=C.UTF-8";
    }
    EXPECT_EQ(homes, std::vector<std::string>{"HOME=" + folder_.core().parent_path().string()});
    EXPECT_TRUE(lang) << environ_text;
}

// The host forgets every core that ended, and only those: many ending at once free as many
// places, and a core still running keeps its own.
TEST_F(CoreHost, FreesThePlaceOfEveryCoreThatEndedAndOfNoOther) {
    start_host(setup());
    std::vector<Answer> running;
    const auto start_cores = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            Answer started = start("sing-box");
            ASSERT_EQ(started.kind, wire::kStarted) << "start " << i << ": " << started.text;
            running.push_back(std::move(started));
        }
    };
    // Closing the client's link ends a core; its keeper, whose end closes the host's guard, is
    // the core's parent. Returns once every keeper has gone.
    const auto end_at_once = [&](std::vector<Answer> ending) {
        std::vector<UniqueFd> keepers;
        for (const Answer& core : ending) {
            keepers.emplace_back(platform::linux_sys::pidfd_open(parent_of(pid_of(core))));
            ASSERT_TRUE(keepers.back());
        }
        ending.clear();
        for (const UniqueFd& keeper : keepers) {
            ASSERT_TRUE(ends(keeper.get()));
        }
    };
    const auto refuses_one_more = [&] {
        const Answer more = start("sing-box");
        EXPECT_EQ(more.kind, wire::kRefused);
        EXPECT_NE(more.text.find("слишком много"), std::string::npos) << more.text;
    };

    start_cores(elevate::kMaxCores);
    refuses_one_more();
    // Every other one ends: as many start again, and the rest still hold their places.
    std::vector<Answer> half;
    std::vector<Answer> kept;
    for (std::size_t i = 0; i < running.size(); ++i) {
        (i % 2 == 0 ? half : kept).push_back(std::move(running[i]));
    }
    running = std::move(kept);
    end_at_once(std::move(half));
    start_cores(elevate::kMaxCores / 2);
    refuses_one_more();
    // All of them at once.
    end_at_once(std::move(running));
    running.clear();
    start_cores(elevate::kMaxCores);
    refuses_one_more();
}

}  // namespace
}  // namespace orvantix::testing
