#include "tunnel/managed_core.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/random.h"
#include "base/text.h"
#include "net/socket.h"
#include "platform/file_io.h"
#include "tunnel/core_output.h"
#include "tunnel/core_support.h"

namespace orvantix::vpn_engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kEndWait = 3s;           // for the exit after SIGTERM, and again after SIGKILL
constexpr auto kReaderJoin = 2s;        // for the output thread in close
constexpr auto kLastLinesWait = 500ms;  // for the last lines of a core that has ended
constexpr double kConnectTimeout = 0.15;
constexpr auto kRetryPause = 100ms;
constexpr std::size_t kExitDetailLines = 3;
constexpr std::size_t kExitDetailLength = 400;
constexpr std::size_t kThreadNameMax = 15;  // bytes the kernel keeps of a thread's name

constexpr const char* kExitedMessage = "Движок завершился при запуске. ";
constexpr const char* kNoAnswerMessage = "Движок VPN не ответил при запуске";
constexpr const char* kSurvivedMessage = "Движок VPN не завершился после принудительной остановки";

// "<name>-" and eight characters of [a-z0-9_], drawn again while the name is taken. mkdir is the
// test: two cores of one name may start at once.
fs::path make_start_folder(const fs::path& runtime, const std::string& name) {
    std::error_code ec;
    const fs::path base = fs::absolute(runtime, ec);
    if (ec) {
        throw os_error_from_errno(runtime.string(), ec.value());
    }
    for (;;) {
        fs::path folder = base / (name + "-" + random::name_chars(8));
        if (::mkdir(folder.c_str(), 0700) == 0) {
            return folder;
        }
        if (errno != EEXIST) {
            throw os_error_from_errno(folder.string(), errno);
        }
    }
}

}  // namespace

// What the output thread shares with the core. Owned jointly, so that it stays valid for a
// thread that outlives close's wait.
struct ManagedCore::Output {
    mutable std::mutex lines_mutex;
    std::deque<std::string> lines;

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    // Set before the thread starts. Signalled to stop the thread, which then closes the pipe
    // itself: closing it under a blocked read could hand the number to another file.
    platform::UniqueFd stop;

    void keep(std::string line) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(std::move(line));
        if (lines.size() > kKeptLines) {
            lines.pop_front();
        }
    }

    std::vector<std::string> snapshot() const {
        std::lock_guard lock(lines_mutex);
        return {lines.begin(), lines.end()};
    }

    void mark_done() {
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_all();
    }

    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock lock(done_mutex);
        return done_cv.wait_for(lock, limit, [this] { return done; });
    }

    void close_pipe() const {
        const std::uint64_t one = 1;
        platform::write_all(stop.get(), &one, sizeof one);
    }
};

// The output thread with a timed join; a thread still running when its owner goes is left to
// finish on its own.
class ManagedCore::Reader {
  public:
    Reader(std::shared_ptr<Output> output, platform::UniqueFd pipe, runtime_support::Logger* log,
           std::string label)
        : output_(output),
          thread_(drain, std::move(output), std::move(pipe), log, std::move(label)) {}
    ~Reader() {
        if (thread_.joinable()) {
            thread_.detach();
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void join_for(std::chrono::milliseconds limit) {
        if (!thread_.joinable()) {
            return;
        }
        if (output_->wait_done(limit)) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

  private:
    // The output thread: each line stripped, redacted, kept and logged as data. Ends at the end of
    // the output, at a read error or when told to stop; never throws.
    static void drain(std::shared_ptr<Output> output, platform::UniqueFd pipe,
                      runtime_support::Logger* log, std::string label) noexcept {
        try {
            // Only a label: a longer name is refused by the kernel, so it is cut.
            label.resize(std::min(label.size(), kThreadNameMax));
            ::pthread_setname_np(::pthread_self(), label.c_str());

            const auto take = [&](std::string_view raw) {
                std::string line = runtime_support::redact(text::strip(raw));
                output->keep(line);
                log->info(line);
            };
            OutputLines framing;
            char buffer[4096];
            for (;;) {
                struct pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {output->stop.get(), POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    break;
                }
                if (fds[1].revents != 0) {
                    break;
                }
                if (fds[0].revents == 0) {
                    continue;
                }
                const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                if (n <= 0) {
                    if (n == 0) {
                        if (auto last = framing.finish()) {
                            take(*last);
                        }
                    }
                    break;
                }
                for (const auto& line : framing.feed({buffer, static_cast<std::size_t>(n)})) {
                    take(line);
                }
            }
        } catch (...) {
            // A failure while reading ends the thread without a report.
        }
        pipe.reset();
        output->mark_done();
    }

    std::shared_ptr<Output> output_;
    std::thread thread_;
};

ManagedCore::ManagedCore(fs::path executable, const json::Json& config, std::string name)
    : name_(std::move(name)),
      output_(std::make_shared<Output>()),
      log_(&runtime_support::get_logger(name_)) {
    const fs::path runtime = runtime_support::data_dir() / "runtime";
    runtime_support::make_private_dir(runtime);
    directory_ = make_start_folder(runtime, name_);
    config_path_ = *directory_ / "config.json";
    try {
        start(executable, config);
    } catch (...) {
        close();  // should it fail, its failure replaces the first one
        throw;
    }
}

ManagedCore::~ManagedCore() {
    if (kill_outlived_) {
        return;  // another round of terminate and kill would only wait 6 s more for nothing
    }
    try {
        close();
    } catch (...) {
        // Nothing can be reported from here; close has freed what it could.
    }
}

void ManagedCore::start(const fs::path& executable, const json::Json& config) {
    write_config(config);
    job_.emplace();
    process_.emplace(spawn_core(executable, {"run", "-c", config_path_.string()}));
    job_->assign(*process_);
    platform::UniqueFd pipe = process_->take_output();
    output_->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!output_->stop) {
        throw os_error_from_errno("eventfd", errno);
    }
    try {
        reader_ = std::make_unique<Reader>(output_, std::move(pipe), log_, "vpn-log-" + name_);
    } catch (const std::system_error& e) {
        throw os_error_from_errno("Не удалось запустить чтение вывода движка", e.code().value());
    }
}

void ManagedCore::write_config(const json::Json& config) const {
    const std::string text = json::dump(config);
    const auto fail = [this] { return os_error_from_errno(config_path_.string(), errno); };
    platform::UniqueFd file(
        ::open(config_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        throw fail();
    }
    if (!platform::write_all(file.get(), text)) {
        throw fail();
    }
    // The mode asked of open is narrowed by the umask only; set it exactly all the same.
    if (::fchmod(file.get(), 0600) != 0) {
        throw fail();
    }
    if (::close(file.release()) != 0) {
        throw fail();
    }
}

bool ManagedCore::running() const {
    return process_.has_value() && process_->running();
}

void ManagedCore::wait_port(int port, const CancelEvent& cancel, double timeout) {
    const auto start = SteadyClock::now();
    // Compared in seconds as given, so that any timeout (huge, infinite) is safe.
    const auto before_deadline = [&] {
        return std::chrono::duration<double>(SteadyClock::now() - start).count() < timeout;
    };
    while (before_deadline()) {
        if (cancel.is_set()) {
            throw InterruptedError();
        }
        if (!running()) {
            // The output ends with the process; let its last lines arrive before they are shown.
            output_->wait_done(kLastLinesWait);
            throw RuntimeFailure(kExitedMessage + exit_detail());
        }
        try {
            net::Socket probe = net::connect_tcp("127.0.0.1", port, kConnectTimeout);
            if (::unlink(config_path_.c_str()) != 0 && errno != ENOENT) {
                throw os_error_from_errno(config_path_.string(), errno);
            }
            return;
        } catch (const OsError&) {
            // Not ready yet: refused, timed out, or the document cannot be deleted.
        }
        cancel.wait(kRetryPause);
    }
    throw RuntimeFailure(kNoAnswerMessage);
}

std::string ManagedCore::exit_detail() const {
    const std::vector<std::string> lines = output_->snapshot();
    const std::size_t first = lines.size() - std::min(lines.size(), kExitDetailLines);
    std::string detail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) {
            detail += ' ';
        }
        detail += lines[i];
    }
    return text::cp_left(detail, kExitDetailLength);
}

void ManagedCore::close() {
    bool survived = false;
    if (process_ && process_->running()) {
        process_->terminate();
        if (!process_->wait(kEndWait)) {
            process_->kill();
            survived = !process_->wait(kEndWait).has_value();
        }
    }
    kill_outlived_ = survived;
    // Even after a process that outlived the kill: the job still ends it once it can, and the
    // folder with the document is not left behind.
    if (job_) {
        job_->close();
        job_.reset();
    }
    if (reader_) {
        reader_->join_for(kReaderJoin);
        output_->close_pipe();
    }
    if (process_) {
        process_->take_output();  // the pipe of a core whose output thread never started
    }
    if (directory_) {
        std::error_code ec;
        fs::remove_all(*directory_, ec);
        if (ec && !survived) {
            throw os_error_from_errno(directory_->string(), ec.value());
        }
        if (!ec) {
            directory_.reset();
        }
    }
    if (survived) {
        throw TimeoutError(kSurvivedMessage);
    }
}

std::vector<std::string> ManagedCore::last_lines() const {
    return output_->snapshot();
}

}  // namespace orvantix::vpn_engine
