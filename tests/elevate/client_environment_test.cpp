#include "elevate/client_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace orvantix::elevate {
namespace {

using namespace std::string_literals;

TEST(ClientEnvironment, KeepsTheSessionAndTakesTheRestFromThePasswordEntry) {
    const platform::UserAccount user{1000, 1000, {1000}, "anna", "/home/anna", ""};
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
    const platform::UserAccount user{1000, 1000, {1000}, "anna", "/home/anna", "/bin/zsh"};
    EXPECT_EQ(client_environment("", user),
              (std::vector<std::string>{"HOME=/home/anna", "USER=anna", "LOGNAME=anna",
                                        "SHELL=/bin/zsh", "PATH=/usr/local/bin:/usr/bin:/bin",
                                        "ORVANTIX_VPN_RESTARTED=1"}));
}

}  // namespace
}  // namespace orvantix::elevate
