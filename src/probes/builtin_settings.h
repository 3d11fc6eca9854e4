// Built-in addresses and names of the network probes: the public resolvers whose HTTPS services
// serve as check endpoints, the example domain, the connectivity-check hosts, the tunnel's
// resolver and the CA bundle beside the program.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace orvantix::probes {

inline constexpr std::string_view kPrimaryResolverV4 = "1.1.1.1";
inline constexpr std::string_view kPrimaryResolverV6 = "2606:4700:4700::1111";
inline constexpr std::string_view kAlternateResolverV4 = "8.8.8.8";
inline constexpr std::string_view kAlternateResolverV6 = "2001:4860:4860::8888";

inline constexpr std::string_view kExampleDomain = "example.com";

// Tried in this order.
inline constexpr std::array<std::string_view, 2> kConnectivityCheckHosts = {
    "cp.cloudflare.com", "connectivitycheck.gstatic.com"};
inline constexpr std::string_view kConnectivityCheckPath = "/generate_204";

// The DNS address of the tunnel's own network, answered by the core.
inline constexpr std::string_view kTunnelResolver = "172.19.0.2";
inline constexpr int kTunnelResolverPort = 53;

inline constexpr std::string_view kCaBundleName = "cacert.pem";

// The CA bundle beside the program: the only trust anchors of every probe.
std::filesystem::path ca_bundle_path();

}  // namespace orvantix::probes
