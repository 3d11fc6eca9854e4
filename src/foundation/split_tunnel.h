// The built-in lists of split tunnelling: what travels past the tunnel, directly over the
// physical network. The values are deployment data; only their forms and counts are fixed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvantix::split_tunnel {

// Domain suffixes of Russian web services, lower case, without a leading dot or wildcard.
// Applied only while the bypass flag is on.
inline constexpr std::array<std::string_view, 38> DEFAULT_BYPASS_DOMAINS{
    // search and portal sites, their static-content and cloud hosts
    "yandex.ru",
    "yandex.net",
    "yandex.com",
    "ya.ru",
    "yastatic.net",
    "yandexcloud.net",
    "yandex.cloud",
    "rambler.ru",
    "dzen.ru",
    // marketplaces and their content hosts
    "ozon.ru",
    "ozone.ru",
    "ozonusercontent.com",
    "wildberries.ru",
    "wb.ru",
    "wbbasket.ru",
    "wbstatic.net",
    "avito.ru",
    "avito.st",
    "megamarket.ru",
    // a social network and its content hosts
    "vk.com",
    "vk.ru",
    "vk.me",
    "vkvideo.ru",
    "userapi.com",
    "vkuser.net",
    "vk-cdn.net",
    "vkuseraudio.net",
    "vkuservideo.net",
    "mycdn.me",
    "ok.ru",
    // a mail portal
    "mail.ru",
    "imgsmail.ru",
    "mradx.net",
    // a messenger
    "max.ru",
    "oneme.ru",
    // a hosting company
    "selectel.ru",
    "selcdn.ru",
    // an electronics retailer
    "dns-shop.ru",
};

// A messenger's executable. Applied only while the bypass flag is on.
inline constexpr std::array<std::string_view, 1> DEFAULT_BYPASS_PROCESSES{"MAX.exe"};

// A game's launcher and three executables of the game. Always applied.
inline constexpr std::array<std::string_view, 4> ALWAYS_BYPASS_PROCESSES{
    "lgc.exe",
    "lgc_api.exe",
    "WorldOfTanks.exe",
    "wotlauncher.exe",
};

// Single fixed servers, IPv4 networks of prefix length 32. Always applied.
inline constexpr std::array<std::string_view, 4> ALWAYS_BYPASS_IPS{
    "192.0.2.10/32",
    "192.0.2.11/32",
    "198.51.100.20/32",
    "203.0.113.30/32",
};

// The lists of one tunnel start. The rules built from them come in the order ips, domains,
// processes; named members keep the three apart.
struct BypassLists {
    std::vector<std::string> domains{};    // domain suffixes
    std::vector<std::string> processes{};  // process names
    std::vector<std::string> ips{};        // networks in CIDR text
};

// The lists for one attempt: the domains only while `bypass` is on, the always-direct processes
// followed (while `bypass` is on) by the default ones, and the always-direct networks. Every call
// returns new lists.
BypassLists bypass_lists(bool bypass);

}  // namespace orvantix::split_tunnel
