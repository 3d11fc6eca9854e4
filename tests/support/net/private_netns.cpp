/*
 * Runs caller jobs on one worker thread that has moved itself into a fresh network namespace with
 * unshare, so sockets and child processes made by those jobs live there. create starts the thread
 * and blocks on a promise until unshare has reported its errno, then brings loopback up through
 * ip(), which spawns the ip program inside a job. run queues a wrapped job under mutex_, wakes the
 * thread and blocks until that job settles its promise; the destructor sets quit_ and joins.
 */
#include "support/net/private_netns.h"

#include "support/net/spawn.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>

namespace orvantix::testing {

namespace {

// Returns the first executable among the fixed ip paths, or an empty string when none is found,
// which create treats as unsupported.
std::string ip_command() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

}  // namespace

std::unique_ptr<PrivateNetns> PrivateNetns::create(std::string* why_not) {
    if (ip_command().empty()) {
        *why_not = "the ip command is not installed";
        return nullptr;
    }
    std::unique_ptr<PrivateNetns> ns(new PrivateNetns);
    std::promise<int> entered;
    auto result = entered.get_future();
    PrivateNetns* self = ns.get();
    // The lambda holds entered by reference, which stays valid because create blocks on
    // result.get() before leaving. The thread enters loop even when unshare failed, so the
    // destructor always has a thread to join.
    ns->thread_ = std::thread([self, &entered] {
        // Only this thread (and what it starts) moves to the new namespace.
        entered.set_value(::unshare(CLONE_NEWNET) == 0 ? 0 : errno);
        self->loop();
    });
    const int err = result.get();
    if (err != 0) {
        *why_not = std::string("cannot make a network namespace (unshare: ") + std::strerror(err) +
                   "); it needs root or CAP_SYS_ADMIN";
        return nullptr;  // the destructor ends the thread
    }
    try {
        ns->ip({"link", "set", "lo", "up"});
    } catch (const std::exception& e) {
        *why_not = e.what();
        return nullptr;
    }
    return ns;
}

PrivateNetns::~PrivateNetns() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PrivateNetns::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return quit_ || !work_.empty(); });
            // Queued jobs still run after quit_ is set; the thread returns only once the queue is
            // empty.
            if (work_.empty()) {
                return;
            }
            job = std::move(work_.front());
            work_.pop_front();
        }
        job();
    }
}

void PrivateNetns::run(const std::function<void()>& fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard lock(mutex_);
        // fn and done are captured by reference, which works only because run waits on finished
        // below before returning.
        work_.push_back([&fn, &done] {
            try {
                fn();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    cv_.notify_all();
    finished.get();
}

void PrivateNetns::ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ip_command()};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    run([&] {
        const pid_t pid = spawn_quiet(argv);
        status = pid < 0 ? -1 : wait_for_exit(pid);
    });
    if (status != 0) {
        std::string line = "ip";
        for (const auto& a : args) {
            line += " " + a;
        }
        throw std::runtime_error("'" + line + "' failed in the private namespace");
    }
}

}  // namespace orvantix::testing
