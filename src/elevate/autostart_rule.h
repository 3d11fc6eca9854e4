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

// An autostart rule read back from the whole text of a rule file.
struct WrittenRule {
    std::string user;     // the user it names
    std::string current;  // the same rule in this build's form (autostart_rule)
};

// `text` read back when it is, byte for byte, an autostart rule that this build or an earlier one
// wrote (the earlier ones had no answer for a check without details, so that the logon start
// ran without rights): one of those forms with a launcher and a user put in as js_string_literal
// writes them. nullopt for any other text, however close (an administrator's edit of a rule, a
// comment added): nothing in it is read as a sign of ours.
std::optional<WrittenRule> current_rule(std::string_view text);

// Rewrites into this build's form every user's autostart rule in the opened rules folder `dir`
// that an earlier build wrote (see current_rule), each in one step (write_rule_file), when the
// file's name is platform::autostart_rule_file of the uid of the user the rule names. Any other
// file at a rule's name (not a regular file, larger than any rule, any other text, another
// user's uid) is left exactly as it is, and named on `log` ("оставлено как есть: <name>" and
// the reason); so is each rule rewritten. A rule already in this build's form is left without a
// word. False when any could not be read or written.
bool upgrade_rules(int dir, std::string& log);

// Replaces (or creates) `file` in the opened folder `dir` with `text` in one step: a temporary
// file beside it, owned by root, mode 0644, synced, then renamed over it. False, with the reason
// in `error`, on any failure; the temporary file is gone again then.
bool write_rule_file(int dir, const std::string& file, std::string_view text, std::string& error);

// Removes `file` from `dir`; a file that is not there counts as removed. False, with the reason
// in `error`, on any other failure.
bool remove_rule_file(int dir, const std::string& file, std::string& error);

}  // namespace orvantix::elevate
