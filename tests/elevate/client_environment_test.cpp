/*
 * client_environment builds the client's environment from the caller's NUL-separated environment
 * block and the user's password entry. Session variables from the caller pass in the caller's
 * order, then come HOME, USER, LOGNAME, SHELL and PATH, and last ORVANTIX_VPN_RESTARTED=1. The
 * caller's own HOME and restart marker never pass, and an empty shell in the entry becomes
 * /bin/sh.
 */
#include "elevate/client_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orvantix::elevate {
namespace {

using namespace std::string_literals;

TEST(ClientEnvironment, KeepsTheSessionAndTakesTheRestFromThePasswordEntry) {
    const platform::UserAccount user{1000, 1000, {1000}, "anna", "/home/anna", ""};
    // The s suffix keeps the embedded NULs. Dropped here: LD_PRELOAD, NOEQUALS, LC_ and LC, the
    // caller's HOME, the second DISPLAY, GTK_MODULES, "=value", WAYLAND_DISPLAYX and the caller's
    // restart marker. Kept: an empty XAUTHORITY, and SINGBOX_PATH with an "=" inside its value.
    const std::string caller =
        "LANG=ru_RU.UTF-8\0LD_PRELOAD=/x.so\0DISPLAY=:0\0NOEQUALS\0LC_ALL=C\0LC_=x\0"
        "LC=y\0HOME=/tmp\0DISPLAY=:1\0XAUTHORITY=\0GTK_MODULES=m\0=value\0"
        "WAYLAND_DISPLAYX=1\0ORVANTIX_VPN_RESTARTED=0\0SINGBOX_PATH=/a=b"s;
    EXPECT_EQ(client_environment(caller, user),
              (std::vector<std::string>{
                  "LANG=ru_RU.UTF-8", "DISPLAY=:0", "LC_ALL=C", "XAUTHORITY=", "SINGBOX_PATH=/a=b",
                  "HOME=/home/anna", "USER=anna", "LOGNAME=anna", "SHELL=/bin/sh",
                  "PATH=/usr/local/bin:/usr/bin:/bin", "ORVANTIX_VPN_RESTARTED=1"}));
}

TEST(ClientEnvironment, AnEmptyCallerGivesTheFixedPartOnly) {
    // With no caller variables only the fixed part is left, and a shell set in the entry is used
    // as it is.
    const platform::UserAccount user{1000, 1000, {1000}, "anna", "/home/anna", "/bin/zsh"};
    EXPECT_EQ(client_environment("", user),
              (std::vector<std::string>{"HOME=/home/anna", "USER=anna", "LOGNAME=anna",
                                        "SHELL=/bin/zsh", "PATH=/usr/local/bin:/usr/bin:/bin",
                                        "ORVANTIX_VPN_RESTARTED=1"}));
}

// A locale that pkexec would refuse, or a bus address that runs a program or leaves the machine,
// is dropped; the rest of the session passes.
TEST(ClientEnvironment, DropsValuesThatCouldLoadOrRunSomethingElse) {
    struct Case {
        std::string entry;
        bool passes;
    };
    // A locale value passes only if it is at most 64 characters and holds no "..", slash, percent
    // sign, whitespace or non-ASCII byte. A bus address passes only if every entry uses the unix
    // transport, so an empty address is dropped too.
    const Case cases[] = {
        {"LANG=ru_RU.UTF-8", true},
        {"LANG=C", true},
        {"LANG=", true},
        {"LC_MESSAGES=de_DE@euro", true},
        {"LANG=../../home/anna/loc", false},
        {"LANG=ru..RU", false},
        {"LC_ALL=/home/anna/locale", false},
        {"LC_CTYPE=%s%n", false},
        {"LANG=ru RU", false},
        {"LANG=ru\tRU", false},
        {"LANG=ru_RU.\xd0\xa3", false},
        {"LANG=" + std::string(64, 'a'), true},
        {"LANG=" + std::string(65, 'a'), false},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", true},
        {"DBUS_SESSION_BUS_ADDRESS=unix:abstract=/tmp/dbus-x,guid=1", true},
        {"DBUS_SESSION_BUS_ADDRESS=unixexec:path=/home/anna/x", false},
        {"DBUS_SESSION_BUS_ADDRESS=tcp:host=example.org,port=1", false},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent;unixexec:path=/home/anna/x", false},
        {"DBUS_SESSION_BUS_ADDRESS=", false},
        // Checked only where the value decides what is loaded or run.
        {"XAUTHORITY=/home/anna/.Xauthority", true},
    };
    const platform::UserAccount user{1000, 1000, {1000}, "anna", "/home/anna", ""};
    for (const Case& c : cases) {
        const auto env = client_environment(c.entry, user);
        EXPECT_EQ(std::find(env.begin(), env.end(), c.entry) != env.end(), c.passes) << c.entry;
    }
    // The first of a repeated name decides, as it does for the program that reads it.
    const auto env = client_environment("LANG=../x\0LANG=C"s, user);
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("LANG="); }),
              0);
}

}  // namespace
}  // namespace orvantix::elevate
