// The machine's node number as the system's generator of time-based UUIDs gives it.
#pragma once

#include <cstdint>

namespace orvantix::platform {

// The 48-bit node field of a new time-based UUID: normally the hardware address of a network
// adapter, else a random number with the multicast bit (bit 40) set.
std::uint64_t uuid_node();

}  // namespace orvantix::platform
