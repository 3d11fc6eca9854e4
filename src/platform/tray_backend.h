// The desktop's notification-area icon: a picture, a tooltip and a menu. GTK is single-threaded
// and its loop runs on the main thread, so the back ends do their GUI work there; they may be
// called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rgba_image.h"

namespace orvantix::platform {

struct TrayMenuEntry {
    std::string text;
    bool is_default = false;  // chosen by a click on the icon itself
};

class TrayBackend {
  public:
    // Gets the position of the chosen menu entry. Runs on the GUI thread: it must return at once.
    using ItemHandler = std::function<void(std::size_t index)>;

    virtual ~TrayBackend() = default;

    // Puts the icon up (at once on the GUI thread, else at the loop's next turn).
    virtual void show(const std::string& name, const RgbaImage& image, const std::string& title,
                      const std::vector<TrayMenuEntry>& menu, ItemHandler on_item) = 0;
    // Takes the icon down; after the GUI thread has done so `on_item` is no longer called. Any
    // number of times; also without a `show` before it.
    virtual void hide() = 0;

    // Whether the desktop shows the icon now, or takes it as soon as it is up: it is up, and a
    // status-notifier host or a system tray is there for it. False before `show`, after `hide`
    // and when the icon could not be put up. Asks the desktop each time, since a tray may come
    // or go. On the GUI thread only.
    virtual bool shown() const = 0;
};

// The desktop's tray: the indicator library (libayatana-appindicator3, loaded now, so a desktop
// without it still runs), else GTK's status icon; nothing when GTK has no display. Call on the
// GTK thread after GTK is initialised.
std::unique_ptr<TrayBackend> load_tray_backend();

}  // namespace orvantix::platform
