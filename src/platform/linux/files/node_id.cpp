/*
 * Returns the last six bytes of a time-based UUID, its node field, read big-endian.
 */
#include "platform/node_id.h"

#include <uuid/uuid.h>

namespace orvantix::platform {

std::uint64_t uuid_node() {
    uuid_t id;
    uuid_generate_time(id);
    std::uint64_t node = 0;
    for (int i = 10; i < 16; ++i) {
        node = (node << 8) | id[i];
    }
    return node;
}

}  // namespace orvantix::platform
