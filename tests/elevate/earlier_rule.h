// The autostart rules that earlier builds wrote, as fixtures for their upgrade: none answers a
// check without details (the logon start's), and the first one also grants any session and any
// target user. And rules that only look like ours, which the upgrade must leave as they are.
#pragma once

#include <string>
#include <vector>

#include "elevate/autostart_rule.h"

namespace orvantix::testing {

// Every form an earlier build wrote, oldest first.
constexpr int kEarlierForms = 2;

inline std::string earlier_rule(int form, const std::string& launcher, const std::string& user) {
    const std::string head =
        "polkit.addRule(function(action, subject) {\n"
        "    if (action.id == \"org.orvantix.vpn.elevate\" &&\n"
        "        action.lookup(\"program\") == " +
        elevate::js_string_literal(launcher) + " &&\n";
    const std::string tail =
        "        return polkit.Result.YES;\n"
        "    }\n"
        "});\n";
    if (form == 1) {
        return head + "        subject.user == " + elevate::js_string_literal(user) + ") {\n" +
               tail;
    }
    return head + "        action.lookup(\"user\") == \"root\" &&\n" +
           "        subject.user == " + elevate::js_string_literal(user) + " &&\n" +
           "        subject.local && subject.active) {\n" + tail;
}

struct LookAlike {
    std::string what;
    std::string text;
};

// Rules an administrator may have written or edited at `user`'s rule name, each close to one of
// ours. None grants `user` the logon start's check in a local active session; each would once
// rewritten into this build's form.
inline std::vector<LookAlike> look_alikes(const std::string& launcher, const std::string& user) {
    const auto changed = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string current = elevate::autostart_rule(launcher, user);
    const std::string named = "subject.user == " + elevate::js_string_literal(user);
    return {
        {"autostart suspended: a password asked",
         changed(current, "polkit.Result.YES", "polkit.Result.AUTH_ADMIN")},
        {"autostart refused", changed(current, "polkit.Result.YES", "polkit.Result.NO")},
        {"narrowed to a group",
         changed(current, "subject.local &&",
                 "subject.isInGroup(\"orvantix-no-such-group\") && subject.local &&")},
        {"everybody but the user", changed(current, named, "!(" + named + ")")},
        {"remote sessions only", changed(current, "subject.local", "!subject.local")},
        {"switched off by hand", changed(current, "if (action.id", "if (false && action.id")},
        {"another action's rule naming ours in a comment",
         changed(changed(current, "\"org.orvantix.vpn.elevate\"", "\"org.example.backup\""), "{\n",
                 "{\n    // action.id == \"org.orvantix.vpn.elevate\" is not granted here\n")},
        {"an earlier rule with a comment added",
         earlier_rule(2, launcher, user) + "// kept: autostart at logon only with a password\n"},
        {"an earlier rule with a blank line added", earlier_rule(1, launcher, user) + "\n"},
    };
}

}  // namespace orvantix::testing
