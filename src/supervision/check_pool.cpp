/*
 * Runs measurements on a small pool of worker threads and hands each outcome to the calling thread
 * as it finishes. Workers draw indices from an atomic counter, store a result or an exception in a
 * slot set aside for that index, then append the index to ended under the mutex and signal. The
 * caller walks ended in order, waits for each next entry, rethrows a stored failure or passes the
 * result to take. A Joiner ensures that no worker outlives the locals it uses.
 */
#include "supervision/check_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvantix::server_tester {

namespace {

// After a measurement, exactly one of the two members is set.
struct Outcome {
    std::optional<ServerResult> result;
    std::exception_ptr failure;
};

// Joins the pool's threads when the run's thread leaves, however it leaves: they share its
// stack.
class Joiner {
  public:
    // In measure_in_pool, the Joiner is declared after the pool and after the shared locals, so it
    // is destroyed first: the threads are joined before the vector and those locals go away.
    explicit Joiner(std::vector<std::thread>& threads) : threads_(threads) {}
    ~Joiner() {
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;

  private:
    std::vector<std::thread>& threads_;
};

}  // namespace

void measure_in_pool(std::size_t count, std::size_t threads, const MeasureFn& measure,
                     const TakeFn& take) {
    // Room for every outcome is made up front, so that handing one over never fails.
    std::vector<Outcome> outcomes(count);
    std::vector<std::size_t> ended;
    ended.reserve(count);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};

    // Nothing may escape a worker, because a throwing thread function ends the process; noexcept
    // makes that rule explicit.
    const auto work = [&](std::size_t number) noexcept {
        char name[16];
        // "checks-pool-" is 12 characters, so up to three digits and the terminator fit in the 16
        // bytes a pthread name allows.
        std::snprintf(name, sizeof name, "checks-pool-%zu", number);
        ::pthread_setname_np(::pthread_self(), name);
        // Each fetch-and-increment hands out a distinct index. With count 5 and 2 threads, indices
        // 0 and 1 go out first and the rest go to whichever thread finishes first; a thread ends
        // when it draws an index of 5 or more.
        for (std::size_t index = next++; index < count; index = next++) {
            try {
                outcomes[index].result = measure(index);
            } catch (...) {
                // The failure is stored instead of thrown, so this worker goes on to the next
                // index.
                outcomes[index].failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                // ended was reserved for count entries, and each index is pushed once, so this
                // push never reallocates.
                ended.push_back(index);
            }
            ready.notify_one();
        }
    };

    std::vector<std::thread> pool;
    Joiner joiner(pool);
    // With count 0, no thread starts and the loop below does not run.
    const std::size_t size = std::min(count, threads);
    pool.reserve(size);
    for (std::size_t number = 0; number < size; ++number) {
        pool.emplace_back(work, number + 1);
    }
    for (std::size_t taken = 0; taken < count; ++taken) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex);
            // This waits until the outcome at position taken in finishing order has been recorded.
            ready.wait(lock, [&] { return ended.size() > taken; });
            index = ended[taken];
        }
        // The slot was written before its index was pushed under the mutex, and it is read after
        // the index is read under that mutex, so the write is visible here.
        Outcome& outcome = outcomes[index];
        if (outcome.failure) {
            // Leaving by this rethrow, or by an exception from take, still joins through the
            // Joiner; the workers first finish every remaining index.
            std::rethrow_exception(outcome.failure);
        }
        take(index, std::move(*outcome.result));
    }
}

}  // namespace orvantix::server_tester
