// The autostart rules that earlier builds wrote, as fixtures for their upgrade: none answers a
// check without details (the logon start's), and the first one also grants any session and any
// target user.
#pragma once

#include <string>

#include "elevate/autostart_rule.h"

namespace orvantix::testing {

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

}  // namespace orvantix::testing
