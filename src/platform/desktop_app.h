// The program as the desktop sees it: its name for window grouping, and a plain message box for
// what must be said before there is a window.
#pragma once

#include <string>

namespace orvantix::platform {

// Names the program "orvantix-vpn" (the windows' class) and "ORVANTIX VPN" to the desktop. Call
// at process start, before any window exists.
void set_application_identity();

// Shows `text` under the title `caption` with one OK button and no icon, and no owner window;
// returns once the user has dismissed it. False, with nothing shown, when there is no display.
// For the main thread, before any loop runs.
bool show_message_box(const std::string& text, const std::string& caption);

}  // namespace orvantix::platform
