/*
 * Keeps a tray icon whose menu choices are served on a thread of its own instead of the GTK
 * thread. The back end's click handler pushes the chosen entry's index into a shared Queue, and
 * serve, on the icon's thread, waits on the queue's condition variable and runs the matching
 * MenuItem action. The running and stopped flags gate every path: run_detached sets running once,
 * and stop sets stopped, drops pending choices, wakes the thread and hides the back end.
 * create_tray loads the back end, falls back to a plain square image and wraps the open and quit
 * callbacks so that their errors never leave an action.
 */
#include "shell/tray.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace orvantix::tray {

// The choices waiting for the icon's thread. Shared with the back end's handler, which may still
// be called on the GTK thread after the icon is gone.
struct TrayIcon::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::size_t> chosen;
    // Each flag only ever goes from false to true, so once stop has run, push, shown and the
    // shown-change handler do nothing, and run_detached returns without starting.
    bool running = false;
    bool stopped = false;

    void push(std::size_t index) {
        {
            std::lock_guard lock(mutex);
            // A choice made before the start or after the stop is dropped here, for example a
            // click the back end still delivers on the GTK thread after stop.
            if (!running || stopped)
                return;
            chosen.push_back(index);
        }
        // This is notified after the lock is released, so the woken serve thread does not at once
        // block on the mutex.
        wake.notify_one();
    }
};

TrayIcon::TrayIcon(std::unique_ptr<platform::TrayBackend> backend, std::string name,
                   platform::RgbaImage image, std::string title, std::vector<MenuItem> menu)
    : backend_(std::move(backend)),
      name_(std::move(name)),
      image_(std::move(image)),
      title_(std::move(title)),
      menu_(std::move(menu)),
      queue_(std::make_shared<Queue>()) {}

TrayIcon::~TrayIcon() {
    try {
        // stop can throw from the back end's hide; by then the thread has already been told to
        // end, so the join below still returns.
        stop();
    } catch (...) {
        // The icon goes away either way.
    }
    if (thread_.joinable()) {
        // A thread cannot join itself, so when the destructor runs on the icon's own thread, that
        // thread is detached instead of joined.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void TrayIcon::run_detached() {
    {
        std::lock_guard lock(queue_->mutex);
        // The check and the set happen under one hold, so two calls, or a call after stop, never
        // start a second thread.
        if (queue_->running || queue_->stopped)
            return;
        queue_->running = true;
    }
    thread_ = std::thread([this] { serve(); });
    std::vector<platform::TrayMenuEntry> entries;
    for (const MenuItem& item : menu_)
        entries.push_back({item.text, item.is_default});
    // The handler holds the Queue through a shared_ptr and never holds this, so a click that
    // arrives after the icon is destroyed still reaches a live Queue, whose stopped flag drops it.
    backend_->show(name_, image_, title_, entries,
                   [queue = queue_](std::size_t index) { queue->push(index); });
}

void TrayIcon::stop() {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->stopped)
            return;
        queue_->stopped = true;
        // Choices already queued are discarded, so no action starts after stop, although one that
        // is running finishes.
        queue_->chosen.clear();
    }
    queue_->wake.notify_all();
    // hide comes last, so a throwing back end cannot leave the serve thread waiting.
    backend_->hide();
}

bool TrayIcon::shown() const {
    {
        std::lock_guard lock(queue_->mutex);
        // An icon that was never started, or has been stopped, reports false without asking the
        // back end.
        if (!queue_->running || queue_->stopped)
            return false;
    }
    return backend_->shown();
}

void TrayIcon::on_shown_changed(platform::TrayBackend::ShownHandler handler) {
    backend_->on_shown_changed([queue = queue_, handler = std::move(handler)](bool shown) {
        {
            std::lock_guard lock(queue->mutex);
            if (!queue->running || queue->stopped)
                return;
        }
        // The handler runs outside the lock, so it may call shown(), which takes the same mutex,
        // without deadlocking.
        handler(shown);
    });
}

void TrayIcon::serve() {
    ::pthread_setname_np(::pthread_self(), "tray");
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(queue_->mutex);
            // The wait wakes on stop or on a pending choice, and stop wins even when choices
            // remain.
            queue_->wake.wait(lock, [&] { return queue_->stopped || !queue_->chosen.empty(); });
            if (queue_->stopped)
                return;
            index = queue_->chosen.front();
            queue_->chosen.pop_front();
        }
        // An index outside the menu, or an item without an action, is skipped. The back end's
        // entries are built from menu_, so in practice indices match.
        if (index >= menu_.size() || !menu_[index].action)
            continue;
        try {
            // The action runs with the mutex released, so the quit action can call stop(); the
            // next wait then sees stopped and the loop returns.
            menu_[index].action(*this);
        } catch (...) {
            // No exception may end the thread; the actions swallow their own errors anyway.
        }
    }
}

std::unique_ptr<TrayIcon> create_tray(const std::string& icon_path, std::function<void()> on_open,
                                      std::function<void()> on_quit,
                                      const BackendLoader& load_backend) {
    std::unique_ptr<platform::TrayBackend> backend;
    try {
        backend = load_backend();
    } catch (...) {
        // A loader that throws and a loader that returns null both give nullptr, and the client
        // then runs without a tray.
        return nullptr;
    }
    if (!backend)
        return nullptr;

    platform::RgbaImage image = platform::read_rgba_image(icon_path).value_or(
        platform::solid_rgba_image(32, 32, 246, 162, 54, 255));

    auto open = [on_open = std::move(on_open)](TrayIcon&) {
        try {
            on_open();
        } catch (...) {
            // The item keeps working; the next choice calls it again.
        }
    };
    // The icon is stopped before the window goes, so the shut-down never waits on the tray.
    auto quit = [on_quit = std::move(on_quit)](TrayIcon& icon) {
        try {
            icon.stop();
        } catch (...) {
        }
        try {
            on_quit();
        } catch (...) {
        }
    };
    std::vector<MenuItem> menu;
    // Index 0 is the default open item and index 1 is quit; these are the indices the back end
    // reports, because run_detached builds its entries in this order.
    menu.push_back({OPEN_ITEM_TEXT, true, std::move(open)});
    menu.push_back({QUIT_ITEM_TEXT, false, std::move(quit)});
    return std::make_unique<TrayIcon>(std::move(backend), TRAY_NAME, std::move(image), TRAY_TITLE,
                                      std::move(menu));
}

}  // namespace orvantix::tray
