// The tray icon: keeps the client reachable while its window is hidden, with one item to show the
// window and one to end the program.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rgba_image.h"
#include "platform/tray_backend.h"

namespace orvantix::tray {

inline constexpr const char* TRAY_NAME = "orvantix_vpn";
inline constexpr const char* TRAY_TITLE = "ORVANTIX VPN";
inline constexpr const char* OPEN_ITEM_TEXT = "Открыть ORVANTIX VPN";
inline constexpr const char* QUIT_ITEM_TEXT = "Выход";

class TrayIcon;

struct MenuItem {
    std::string text;
    bool is_default = false;
    std::function<void(TrayIcon&)> action;  // runs on the icon's own thread
};

// One icon, built stopped. Its menu actions run one after another on a thread of its own, never
// on the GTK thread, so an action may wait for the window while the window's loop goes on.
class TrayIcon {
  public:
    TrayIcon(std::unique_ptr<platform::TrayBackend> backend, std::string name,
             platform::RgbaImage image, std::string title, std::vector<MenuItem> menu);
    // Stops the icon and waits for its thread (which ends once a running action returns). Must
    // not run inside one of the icon's own actions.
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    const std::string& name() const { return name_; }
    const platform::RgbaImage& image() const { return image_; }
    const std::string& title() const { return title_; }
    const std::vector<MenuItem>& menu() const { return menu_; }

    // Starts the icon's thread and puts the icon up; returns at once. Once per icon; a stopped
    // icon is not started again.
    void run_detached();

    // Takes the icon down; the icon's thread ends once the running action, if any, has returned,
    // and choices not yet served are dropped. From any thread, also from inside an action; never
    // waits for an action. A second call does nothing. A failure of the tray reaches the caller
    // after the thread has been told to end.
    void stop();

    // Whether the desktop shows the icon (see TrayBackend::shown): false before the start and
    // after the stop. On the GTK thread only.
    bool shown() const;

    // Hands each change of `shown` to `handler` on the GTK thread while the icon is up: a tray
    // that comes or goes is known at once. Before `run_detached`.
    void on_shown_changed(platform::TrayBackend::ShownHandler handler);

  private:
    struct Queue;
    void serve();

    std::unique_ptr<platform::TrayBackend> backend_;
    std::string name_;
    platform::RgbaImage image_;
    std::string title_;
    std::vector<MenuItem> menu_;
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

using BackendLoader = std::function<std::unique_ptr<platform::TrayBackend>()>;

// Builds the icon "orvantix_vpn" with the image of `icon_path` (RGBA; a 32 x 32 #F6A236 square
// when the path is empty or names no readable image), the tooltip "ORVANTIX VPN" and the menu
// "Открыть ORVANTIX VPN" (the default item: calls `on_open`) and "Выход" (stops the icon, then
// calls `on_quit`); errors of `on_open`, of that stop and of `on_quit` are swallowed. Nothing,
// silently, when the tray cannot be loaded (`load_backend` fails or gives nothing). Call on the
// GTK thread; the icon is returned stopped.
std::unique_ptr<TrayIcon> create_tray(
    const std::string& icon_path, std::function<void()> on_open, std::function<void()> on_quit,
    const BackendLoader& load_backend = platform::load_tray_backend);

}  // namespace orvantix::tray
