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
    // Gets the new answer of `shown` when a status-notifier host or a system tray came or went
    // while the icon is up. Runs on the GUI thread: it must return at once.
    using ShownHandler = std::function<void(bool shown)>;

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

    // Sets the handler of changes of `shown`; the desktop is watched, not asked at intervals.
    // Call before `show`. A back end that cannot watch never calls it.
    virtual void on_shown_changed(ShownHandler) {}
};

// Whether the desktop shows tray icons now: a system tray runs on the display, or a
// status-notifier host is registered and the indicator library is there for it. Initialises GTK
// when it is not yet; false without a display. On the GTK thread.
bool desktop_shows_tray();

// Takes the tray's runtime files down: callable from any thread, also by a process about to end
// at once, whose tray is then no longer on show.
void discard_tray_files();

// The desktop's tray: the indicator library (libayatana-appindicator3, loaded now, so a desktop
// without it still runs), except where a system tray runs without a status-notifier host: there
// GTK's status icon, whose click on the icon runs the default entry. The back end moves between
// them as hosts and trays come and go.
// Nothing when GTK has no display. Sweeps the runtime folders that copies which no longer run
// left behind. Call on the GTK thread after GTK is initialised.
std::unique_ptr<TrayBackend> load_tray_backend();

}  // namespace orvantix::platform
