// The polkit rule that lets one user start the launcher without a password (autostart at logon).
#pragma once

#include <sys/types.h>

#include <optional>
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

// The rule `text` in this build's form, when it is an autostart rule written by this build or an
// earlier one (whose rules had no answer for a check without details, so that the logon start
// ran without rights): autostart_rule for the launcher and the user that `text` names. nullopt
// when `text` is no autostart rule of ours.
std::optional<std::string> current_rule(std::string_view text);

// Rewrites every user's autostart rule in the opened rules folder `dir` that an earlier build
// wrote into this build's form (see current_rule), each in one step (write_rule_file). A file
// that is not a regular file, is larger than any rule or is not one of ours is left alone. One
// line on `log` for each rule rewritten or left alone; false when any could not be read or
// written.
bool upgrade_rules(int dir, std::string& log);

// Replaces (or creates) `file` in the opened folder `dir` with `text` in one step: a temporary
// file beside it, owned by root, mode 0644, synced, then renamed over it. False, with the reason
// in `error`, on any failure; the temporary file is gone again then.
bool write_rule_file(int dir, const std::string& file, std::string_view text, std::string& error);

// Removes `file` from `dir`; a file that is not there counts as removed. False, with the reason
// in `error`, on any other failure.
bool remove_rule_file(int dir, const std::string& file, std::string& error);

}  // namespace orvantix::elevate
