// The start at logon: the autostart entry runs the launcher with "--minimized". The launcher then
// asks polkitd, never the user, whether the user's autostart grant is there, and goes through
// pkexec only when it is; otherwise it starts the client without rights, since a password
// prompt at logon is what autostart promises not to show.
#pragma once

namespace orvantix::platform {

// The one option of the autostart entry; the client starts with its window hidden (the tray icon
// shows it), and a restart asked for from the shown window drops it.
inline constexpr const char* kMinimizedOption = "--minimized";
// In the launcher's environment when the client asks for rights: this request must prompt,
// whatever the arguments the client passes on.
inline constexpr const char* kAskRightsEnv = "ORVANTIX_VPN_ASK_RIGHTS";
// In the environment of a client the launcher started at logon without rights: why (one line);
// the client logs it and the page shows that it runs without rights.
inline constexpr const char* kNoRightsEnv = "ORVANTIX_VPN_NO_RIGHTS";

}  // namespace orvantix::platform
