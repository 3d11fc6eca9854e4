// What a desktop test asks of the X display about a top-level window, found by its title:
//   x_window_probe wm                      exit 0 when a window manager runs (its check window
//                                          is alive and names itself: the root keeps the
//                                          property of one that has ended)
//   x_window_probe state <title>           prints "normal", "iconic" or "withdrawn" (no window
//                                          the manager holds, also when there is none)
//   x_window_probe pixels <title> <rrggbb> prints how many of the window's pixels have the colour
//                                          (0 when it is not on screen)
//   x_window_probe close <title>           asks the window manager to close it, as its close
//                                          button does
//   x_window_probe close-dialog <title>    the same for a dialog window of that title; exit 1
//                                          when there is none
//   x_window_probe frame <title>           prints the window's frame as "x y width height"
//   x_window_probe shown <title>           exit 0 when a window of that title larger than a tray
//                                          icon is on screen (mapped, with or without a window
//                                          manager)
//   x_window_probe tray                    runs as the screen's system tray (owns its selection,
//                                          embeds nothing) until it is ended
//   x_window_probe click-icon <title>      clicks the tray icon of that title (a small window
//                                          the manager does not hold) with the first button;
//                                          exit 1 when there is none
// Exit status 2 for a wrong call or no display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool x_failed = false;

int note_error(Display*, XErrorEvent*) {
    x_failed = true;  // a window that went away meanwhile, or one not on screen
    return 0;
}

// The window's WM_STATE: 1 normal, 3 iconic, 0 withdrawn; -1 when it has none.
long wm_state(Display* d, Window w) {
    const Atom wm_state_atom = XInternAtom(d, "WM_STATE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long state = -1;
    if (XGetWindowProperty(d, w, wm_state_atom, 0, 2, False, wm_state_atom, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 32 && count >= 1)
        state = reinterpret_cast<long*>(data)[0];
    if (data != nullptr)
        XFree(data);
    return state;
}

// The window that `w`'s _NET_SUPPORTING_WM_CHECK names; None when it has none or is gone.
Window supporting_wm_check(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = None;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1)
        named = reinterpret_cast<Window*>(data)[0];
    if (data != nullptr)
        XFree(data);
    return named;
}

bool has_title(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) == 0 || name == nullptr)
        return false;
    const bool same = title == name;
    XFree(name);
    return same;
}

void collect(Display* d, Window w, const std::string& title, std::vector<Window>& out) {
    if (has_title(d, w, title))
        out.push_back(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n) == 0)
        return;
    for (unsigned int i = 0; i < n; ++i)
        collect(d, children[i], title, out);
    if (children != nullptr)
        XFree(children);
}

bool is_dialog(Display* d, Window w) {
    const Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, w, type_atom, 0, 8, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32)
        for (unsigned long i = 0; i < count; ++i)
            found = found || reinterpret_cast<Atom*>(data)[i] == dialog;
    if (data != nullptr)
        XFree(data);
    return found;
}

// The window of that title that the manager holds (it has a WM_STATE other than withdrawn),
// a dialog or not. GTK also makes unmapped helper windows with the same title; they never get a
// WM_STATE.
Window find_managed(Display* d, const std::string& title, bool dialog = false) {
    std::vector<Window> found;
    collect(d, DefaultRootWindow(d), title, found);
    for (Window w : found) {
        const long state = wm_state(d, w);
        if ((state == NormalState || state == IconicState) && is_dialog(d, w) == dialog)
            return w;
    }
    return None;
}

// The window with the manager's frame around it, in root coordinates.
void print_frame(Display* d, Window w) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, w, &attrs);
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(d, w, attrs.root, 0, 0, &x, &y, &child);
    long left = 0, right = 0, top = 0, bottom = 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 4) {
        const long* e = reinterpret_cast<long*>(data);
        left = e[0], right = e[1], top = e[2], bottom = e[3];
    }
    if (data != nullptr)
        XFree(data);
    std::printf("%ld %ld %ld %ld\n", x - left, y - top, attrs.width + left + right,
                attrs.height + top + bottom);
}

// The first window of that title on screen whose size `takes` accepts.
template <class Takes>
Window find_viewable(Display* d, const std::string& title, Takes takes) {
    std::vector<Window> found;
    collect(d, DefaultRootWindow(d), title, found);
    for (Window w : found) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable &&
            takes(w, attrs))
            return w;
    }
    return None;
}

// No tray icon is larger in either direction.
constexpr int kTrayIconMax = 64;

// The icon a system tray embedded: mapped, small, and not a window the manager holds.
Window find_tray_icon(Display* d, const std::string& title) {
    return find_viewable(d, title, [d](Window w, const XWindowAttributes& attrs) {
        return attrs.width <= kTrayIconMax && attrs.height <= kTrayIconMax && wm_state(d, w) == -1;
    });
}

// A window of that title on screen, larger than a tray icon; with or without a manager.
bool find_shown(Display* d, const std::string& title) {
    return find_viewable(d, title, [](Window, const XWindowAttributes& attrs) {
               return attrs.width > kTrayIconMax || attrs.height > kTrayIconMax;
           }) != None;
}

// A real click through the server's test extension: GTK reads the pointer through the input
// extension and does not take events sent by other clients.
bool click(Display* d, Window w) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
        return false;
    XWarpPointer(d, None, w, 0, 0, 0, 0, 4, 4);
    XTestFakeButtonEvent(d, Button1, True, CurrentTime);
    XTestFakeButtonEvent(d, Button1, False, CurrentTime);
    XSync(d, False);
    return true;
}

// Holds the screen's tray selection as a system tray does, until the process is ended.
[[noreturn]] void run_tray(Display* d) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
    XSetSelectionOwner(d, XInternAtom(d, name.c_str(), False), w, CurrentTime);
    XSync(d, False);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(d, &event);
    }
}

long count_pixels(Display* d, Window w, unsigned long rgb) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) == 0 || attrs.map_state != IsViewable)
        return 0;
    // Only the part on the screen can be read: a window taller than the screen runs off its edge.
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(d, w, attrs.root, 0, 0, &x, &y, &child);
    const int width = std::min(attrs.width, WidthOfScreen(attrs.screen) - x);
    const int height = std::min(attrs.height, HeightOfScreen(attrs.screen) - y);
    if (x < 0 || y < 0 || width <= 0 || height <= 0)
        return 0;
    XImage* image = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
    XSync(d, False);
    if (image == nullptr || x_failed)
        return 0;
    long count = 0;
    for (int row = 0; row < image->height; ++row)
        for (int column = 0; column < image->width; ++column)
            if ((XGetPixel(image, column, row) & 0xffffff) == rgb)
                ++count;
    XDestroyImage(image);
    return count;
}

void request_close(Display* d, Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager or task bar, as a desktop tool asks
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(d, False);
}

int usage() {
    std::fputs(
        "usage: x_window_probe wm | state <title> | pixels <title> <rrggbb> | close <title> |\n"
        "       close-dialog <title> | frame <title> | shown <title> | tray | click-icon <title>\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fputs("x_window_probe: no display\n", stderr);
        return 2;
    }
    XSetErrorHandler(note_error);
    const std::string command = argv[1];
    int status = 0;
    if (command == "wm" && argc == 2) {
        const Window check = supporting_wm_check(d, DefaultRootWindow(d));
        status = check != None && supporting_wm_check(d, check) == check ? 0 : 1;
    } else if (command == "state" && argc == 3) {
        const Window w = find_managed(d, argv[2]);
        std::puts(w == None ? "withdrawn" : wm_state(d, w) == IconicState ? "iconic" : "normal");
    } else if (command == "pixels" && argc == 4 && std::strlen(argv[3]) == 6) {
        const Window w = find_managed(d, argv[2]);
        const unsigned long rgb = std::strtoul(argv[3], nullptr, 16);
        std::printf("%ld\n", w == None ? 0 : count_pixels(d, w, rgb));
    } else if ((command == "close" || command == "close-dialog") && argc == 3) {
        const Window w = find_managed(d, argv[2], command == "close-dialog");
        if (w == None)
            status = 1;
        else
            request_close(d, w);
    } else if (command == "frame" && argc == 3) {
        const Window w = find_managed(d, argv[2]);
        if (w == None)
            status = 1;
        else
            print_frame(d, w);
    } else if (command == "click-icon" && argc == 3) {
        const Window w = find_tray_icon(d, argv[2]);
        status = w != None && click(d, w) ? 0 : 1;
    } else if (command == "shown" && argc == 3) {
        status = find_shown(d, argv[2]) ? 0 : 1;
    } else if (command == "tray" && argc == 2) {
        run_tray(d);
    } else {
        status = usage();
    }
    XCloseDisplay(d);
    return status;
}
