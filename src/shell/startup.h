// The program's start and end: the process start (the desktop identity, the environment file,
// the smoke test or the client) and the client's run, from the single-instance guard over the
// window and the tray icon to the orderly shut-down.
//
// Threads: run_client runs on the main thread, which also runs the window's loop and the
// shut-down. The tray icon's actions (show the window, quit) run on the icon's thread; the
// autostart repair runs on a detached thread of its own that nothing waits for.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_host.h"
#include "shell/tray.h"

namespace orvantix::startup {

inline constexpr const char* kAppTitle = "ORVANTIX VPN";
inline constexpr const char* kAlreadyRunning =
    "ORVANTIX VPN уже запущен. Откройте его через значок в трее.";
// The same where the desktop shows no tray icon.
inline constexpr const char* kAlreadyRunningNoTray =
    "ORVANTIX VPN уже запущен. Откройте его окно на панели задач.";
// Before the reason the guard gives when it could not be made: the copy does not start, but
// no other copy need be running.
inline constexpr const char* kGuardFailed = "Не удалось запустить ORVANTIX VPN: ";
inline constexpr const char* kStartLine = "Запуск ORVANTIX VPN %s";
// After the start line when the launcher started this copy at logon without rights; the reason.
inline constexpr const char* kNoRightsLine =
    "Запуск при входе в систему без прав на настройку сети: %s";
inline constexpr int kWindowWidth = 460;
inline constexpr int kWindowHeight = 760;
inline constexpr const char* kWindowBackground = "#0a0e13";

// Whether `args` holds `option` as one whole argument, spelled exactly so.
bool has_argument(const std::vector<std::string>& args, std::string_view option);

// What the run needs of the script-bridge object.
struct Bridge {
    platform::ScriptBridge script;     // the page's operations
    std::function<void()> on_closing;  // closes what the bridge owns, once, at shut-down
};

// What taking the guard came to.
struct GuardResult {
    bool acquired = false;
    std::string failure;  // why it could not be made; empty when it was (here or by another copy)
};

// The parts of the run; system_parts gives the real ones, tests put fakes in.
struct Parts {
    std::function<GuardResult()> acquire_instance;  // takes the guard
    std::function<void()> release_instance;         // lets it go
    std::function<bool()> desktop_shows_tray;       // whether the desktop shows tray icons now
    // The message of a copy that does not start; waits for the user.
    std::function<void(const std::string& text)> show_refusal;
    // The start line of the log, and after a logon start without rights the reason.
    std::function<void()> log_start;
    std::function<Bridge(bool minimized)> make_bridge;
    std::filesystem::path base;  // the program's folder, links resolved
    std::function<std::shared_ptr<platform::Window>(const platform::WindowOptions&,
                                                    platform::ScriptBridge)>
        create_window;
    std::function<void(platform::Window&, const platform::RunOptions&)> run_loop;
    tray::BackendLoader load_tray_backend;
    std::function<void()> fix_autostart;  // the repair thread's work
};

// The real parts for the program's arguments (without the program's name). The bridge object
// they build is never destroyed: page calls and the supervisor's thread may outlive the run.
Parts system_parts(const std::vector<std::string>& args);

// The client's run: refuses a second copy (a message naming the tray icon or, where the desktop
// shows none, the task bar; guard released; return) and likewise a copy whose guard could not be
// made (kGuardFailed and the guard's reason), writes the start line, builds the bridge,
// the window (hidden with "--minimized") and the tray icon, starts the autostart repair, runs the
// loop until the window is destroyed, then stops the tray icon (errors ignored), closes the bridge
// and releases the guard. Closing the window hides it while the desktop shows the tray icon, and
// otherwise ends the loop as the tray icon's quit item does, since nothing could bring a hidden
// window back; "--minimized" starts it minimised when no tray icon shows. A tray icon that goes
// away while the window is hidden brings it back, minimised. A request of the system to end the
// process (SIGTERM, SIGINT, SIGHUP) ends the loop too. An error before the loop reaches the
// caller at once, without the shut-down; an error of the loop reaches it after the shut-down.
void run_client(Parts& parts, const std::vector<std::string>& args);

// The whole process for `argv`; the exit status: 0 when the client or the smoke test returned
// (also for a second copy), 1 when an error escaped them, after its message on standard error.
int run_process(int argc, char** argv);

}  // namespace orvantix::startup
