// The login session this process runs in, as logind describes it. polkitd answers "yes" to the
// autostart rule only in the user's local active session and "no" anywhere else, whatever the
// rules say: a "no" tells whether the rule is there only when asked from such a session.
#pragma once

namespace orvantix::platform {

// True when this process belongs to a login session that is on a seat (not SSH) and in the
// foreground, as polkitd judges "local" and "active". False outside any session, on any
// failure, and when logind's records cannot be read. Never throws.
bool in_local_active_session() noexcept;

}  // namespace orvantix::platform
