#include "shell/startup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "foundation/runtime_support.h"
#include "platform/desktop_app.h"
#include "platform/logon_start.h"
#include "platform/tray_backend.h"
#include "service_api/api_client.h"
#include "shell/autostart.h"
#include "shell/client_app.h"
#include "shell/env_file.h"
#include "shell/packaging_smoke.h"
#include "shell/script_bridge.h"

namespace orvantix::startup {

namespace fs = std::filesystem;

bool has_argument(const std::vector<std::string>& args, std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

namespace {

bool file_exists(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec);
}

// Starts the repair and forgets it; it must not hold up the window, nor the end of the program.
void start_repair(const std::function<void()>& fix_autostart) {
    std::thread([fix_autostart] {
        try {
            fix_autostart();
        } catch (...) {
            // A failed repair leaves the task as it was; nobody is told.
        }
    }).detach();
}

bool tray_shown(const tray::TrayIcon* icon) {
    try {
        return icon != nullptr && icon->shown();
    } catch (...) {
        return false;  // a tray that cannot say is taken for none
    }
}

}  // namespace

void run_client(Parts& parts, const std::vector<std::string>& args) {
    const GuardResult guard = parts.acquire_instance();
    if (!guard.acquired) {
        if (!guard.failure.empty())
            parts.show_refusal(kGuardFailed + guard.failure);
        else
            parts.show_refusal(parts.desktop_shows_tray() ? kAlreadyRunning
                                                          : kAlreadyRunningNoTray);
        parts.release_instance();
        return;
    }
    parts.log_start();
    const bool minimized = has_argument(args, platform::kMinimizedOption);
    const Bridge bridge = parts.make_bridge(minimized);

    const fs::path ui_file = parts.base / "ui" / "index.html";
    const fs::path icon_file = parts.base / "Logo.ico";

    platform::WindowOptions options;
    options.title = kAppTitle;
    options.page_file = ui_file;
    options.width = kWindowWidth;
    options.height = kWindowHeight;
    options.resizable = false;
    options.background = kWindowBackground;
    options.hidden = minimized;
    const std::shared_ptr<platform::Window> window = parts.create_window(options, bridge.script);

    // Written on the tray icon's thread before it asks for the destroy that reads it.
    auto quit = std::make_shared<std::atomic<bool>>(false);
    // Whether the window is hidden behind the tray icon, with nothing else to bring it back.
    auto hidden = std::make_shared<std::atomic<bool>>(minimized);
    // The tray icon while it lives; read and written on the loop's thread only.
    auto tray_ref = std::make_shared<tray::TrayIcon*>(nullptr);
    // Hidden behind a tray icon on show; without one a close ends the client, since a hidden
    // window could never be reached again and the desktop's own "Quit" sends this same request.
    window->add_closing_handler([window = window.get(), quit, hidden, tray_ref] {
        if (quit->load() || !tray_shown(*tray_ref))
            return true;
        hidden->store(true);
        try {
            window->hide();
        } catch (...) {
        }
        return false;
    });
    // The window lives until the process ends, so the tray's actions may run after the loop.
    auto open_window = [window, hidden] {
        hidden->store(false);
        try {
            window->show();
        } catch (...) {
        }
    };
    auto quit_app = [window, quit] {
        quit->store(true);
        try {
            window->destroy();
        } catch (...) {
        }
    };

    start_repair(parts.fix_autostart);

    const std::unique_ptr<tray::TrayIcon> tray_icon =
        tray::create_tray(file_exists(icon_file) ? icon_file.string() : std::string(), open_window,
                          quit_app, parts.load_tray_backend);
    if (tray_icon) {
        // A tray gone while the window is hidden would strand it: it comes back, minimised.
        tray_icon->on_shown_changed([window, hidden](bool shown) {
            if (!shown && hidden->exchange(false)) {
                try {
                    window->minimize();
                } catch (...) {
                }
            }
        });
        tray_icon->run_detached();
        *tray_ref = tray_icon.get();
    }
    // Created hidden; without a tray to bring it back it starts minimised instead.
    if (minimized && !tray_shown(tray_icon.get())) {
        hidden->store(false);
        window->minimize();
    }

    platform::RunOptions loop;
    loop.on_end_request = quit_app;
    if (file_exists(icon_file))
        loop.icon = icon_file;
    std::exception_ptr loop_error;
    try {
        parts.run_loop(*window, loop);
    } catch (...) {
        loop_error = std::current_exception();
    }

    *tray_ref = nullptr;
    if (tray_icon) {
        try {
            tray_icon->stop();
        } catch (...) {
        }
    }
    bridge.on_closing();
    parts.release_instance();
    if (loop_error)
        std::rethrow_exception(loop_error);
}

Parts system_parts(const std::vector<std::string>& args) {
    Parts parts;
    auto guard = std::make_shared<std::optional<runtime_support::SingleInstance>>();
    parts.acquire_instance = [guard] {
        // The copy an elevated restart started may get here before the asking copy has ended.
        guard->emplace(
            runtime_support::started_by_restart()
                ? runtime_support::wait_for_single_instance(runtime_support::kRestartGuardWait)
                : runtime_support::SingleInstance());
        return GuardResult{(*guard)->acquired(), (*guard)->failure()};
    };
    parts.release_instance = [guard] {
        if (*guard)
            (*guard)->close();
    };
    parts.desktop_shows_tray = platform::desktop_shows_tray;
    parts.show_refusal = [](const std::string& text) {
        if (!platform::show_message_box(text, kAppTitle))
            std::fprintf(stderr, "orvantix-vpn: %s\n", text.c_str());
    };
    parts.log_start = [] {
        runtime_support::get_logger().info(kStartLine, api_client::APP_VERSION);
        if (const auto reason = client_app::no_rights_reason()) {
            runtime_support::get_logger().warning(kNoRightsLine, *reason);
        }
    };
    parts.make_bridge = [args](bool minimized) {
        client_app::JsApiDeps deps = client_app::system_deps(args);
        deps.minimized = minimized;
        // Never deleted: page calls and the supervisor's thread may still use it at the end.
        auto* api = new client_app::JsApi(std::move(deps));
        auto dispatcher = std::make_shared<client_app::Dispatcher>();
        client_app::register_operations(*dispatcher, *api);
        return Bridge{client_app::script_bridge(dispatcher), [api] { api->on_closing(); }};
    };
    parts.base = runtime_support::app_dir();
    parts.create_window = [](const platform::WindowOptions& options,
                             platform::ScriptBridge script) {
        return platform::create_window(options, std::move(script));
    };
    parts.run_loop = [](platform::Window& window, const platform::RunOptions& options) {
        platform::run(window, options);
    };
    parts.load_tray_backend = platform::load_tray_backend;
    parts.fix_autostart = autostart::fix_autostart;
    return parts;
}

int run_process(int argc, char** argv) {
    int status = 1;
    try {
        platform::set_application_identity();
        // Before the first own file is read. A refused ".env" sets nothing, so the log it opens
        // lies where it would lie anyway.
        runtime_support::log_refused_files();
        env_file::load(runtime_support::app_dir() / ".env");
        const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
        if (has_argument(args, "--smoke-test")) {
            packaging_smoke::run();
        } else {
            Parts parts = system_parts(args);
            run_client(parts, args);
        }
        status = 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvantix-vpn: %s\n", e.what());
    } catch (...) {
        std::fputs("orvantix-vpn: unknown error\n", stderr);
    }
    return status;
}

}  // namespace orvantix::startup
