// The tray icon on the real back end through the GTK loop, under the test display (no tray host
// there, so nothing shows).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "shell/tray.h"

namespace orvantix::tray {
namespace {

// The icon goes up and down through the GTK loop, also when stopped from another thread.
TEST(TrayGtk, GoesUpAndDownThroughTheLoop) {
#if defined(__SANITIZE_ADDRESS__)
    // GTK and D-Bus keep allocations for the life of the process, by design.
    __lsan::ScopedDisabler gtk_keeps_its_memory;
#endif
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto icon = create_tray(
        "", [] {}, [] {});
    ASSERT_NE(icon, nullptr);
    icon->run_detached();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::thread([&] { icon->stop(); }).join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    icon.reset();
}

}  // namespace
}  // namespace orvantix::tray
