// The polkit rule that lets one user start the launcher without a password (autostart at logon).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace orvantix::elevate {

// `text` as a double-quoted JavaScript string literal that reads back as exactly `text`.
std::string js_string_literal(std::string_view text);

// The rule: the launcher's connect action for the program `launcher` run as root (pkexec's
// default target), asked for by the user named `user` from a local active session (the logon,
// not SSH or cron), is granted without authentication; anything else is left to other rules.
// The same question without any detail is granted too: that is pkcheck asking for the user
// (only root may pass details, and pkexec always passes both), so that the logon start and the
// autostart switch can learn without a prompt whether the grant is there.
std::string autostart_rule(std::string_view launcher, std::string_view user);

// Replaces (or creates) `file` in the opened folder `dir` with `text` in one step: a temporary
// file beside it, owned by root, mode 0644, synced, then renamed over it. False, with the reason
// in `error`, on any failure; the temporary file is gone again then.
bool write_rule_file(int dir, const std::string& file, std::string_view text, std::string& error);

// Removes `file` from `dir`; a file that is not there counts as removed. False, with the reason
// in `error`, on any other failure.
bool remove_rule_file(int dir, const std::string& file, std::string& error);

}  // namespace orvantix::elevate
