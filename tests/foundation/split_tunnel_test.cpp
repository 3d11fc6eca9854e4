#include "foundation/split_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <set>

#include <gtest/gtest.h>

namespace orvantix::split_tunnel {
namespace {

template <std::size_t N>
bool unique(const std::array<std::string_view, N>& items) {
    return std::set<std::string_view>(items.begin(), items.end()).size() == N;
}

TEST(SplitTunnel, DomainsAreBareLowerCaseHostSuffixes) {
    EXPECT_TRUE(unique(DEFAULT_BYPASS_DOMAINS));
    for (const std::string_view domain : DEFAULT_BYPASS_DOMAINS) {
        SCOPED_TRACE(domain);
        ASSERT_FALSE(domain.empty());
        EXPECT_NE(domain.front(), '.');
        EXPECT_NE(domain.back(), '.');
        EXPECT_NE(domain.find('.'), std::string_view::npos);
        EXPECT_EQ(domain.find(".."), std::string_view::npos);
        for (const char c : domain) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
        }
    }
}

TEST(SplitTunnel, ProcessesAreExecutableNames) {
    std::set<std::string_view> all(ALWAYS_BYPASS_PROCESSES.begin(), ALWAYS_BYPASS_PROCESSES.end());
    all.insert(DEFAULT_BYPASS_PROCESSES.begin(), DEFAULT_BYPASS_PROCESSES.end());
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(DEFAULT_BYPASS_PROCESSES[0], "MAX.exe");
    for (const std::string_view name : all) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(name.ends_with(".exe"));
        EXPECT_GT(name.size(), 4u);
        EXPECT_EQ(name.find('/'), std::string_view::npos);
    }
}

TEST(SplitTunnel, NetworksAreSingleIpv4Addresses) {
    EXPECT_TRUE(unique(ALWAYS_BYPASS_IPS));
    for (const std::string_view network : ALWAYS_BYPASS_IPS) {
        SCOPED_TRACE(network);
        ASSERT_TRUE(network.ends_with("/32"));
        const std::string address(network.substr(0, network.size() - 3));
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1);
    }
}

TEST(SplitTunnel, TheBypassFlagChoosesTheListsOfEachAttempt) {
    const std::vector<std::string> always(ALWAYS_BYPASS_PROCESSES.begin(),
                                          ALWAYS_BYPASS_PROCESSES.end());
    std::vector<std::string> with_default = always;
    with_default.push_back("MAX.exe");
    const std::vector<std::string> ips(ALWAYS_BYPASS_IPS.begin(), ALWAYS_BYPASS_IPS.end());

    // Switched back and forth, and each result changed by its reader: nothing carries over.
    for (const bool flag : {false, true, false, true}) {
        SCOPED_TRACE(flag);
        BypassLists lists = bypass_lists(flag);
        EXPECT_EQ(lists.domains.size(), flag ? 38u : 0u);
        EXPECT_EQ(lists.processes, flag ? with_default : always);
        EXPECT_EQ(lists.ips, ips);
        if (flag) {
            EXPECT_EQ(lists.domains.front(), DEFAULT_BYPASS_DOMAINS.front());
            EXPECT_EQ(lists.domains.back(), DEFAULT_BYPASS_DOMAINS.back());
        }
        lists.domains.push_back("extra.example");
        lists.processes.push_back("extra.exe");
        lists.ips.clear();
    }
}

}  // namespace
}  // namespace orvantix::split_tunnel
