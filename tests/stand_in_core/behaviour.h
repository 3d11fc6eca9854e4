// What a test asks of the stand-in core through its environment (see main.cpp for the list).
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "target_map.h"

namespace orvantix::stand_in {

class BehaviourError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Behaviour {
    // Apply only to the cores named by ORVANTIX_STANDIN_FOR (all when unset).
    std::string print;
    std::optional<int> exit_status;
    bool no_listen = false;
    int listen_delay_ms = 0;
    bool ignore_sigterm = false;
    bool escape = false;
    // Apply to every core.
    std::set<std::string> dead_servers;
    bool refuse_ipv6 = false;
    TargetMap targets;
    std::string dump_dir;
};

// Reads the environment for the core named `core_name`; throws BehaviourError for a value that
// cannot be read.
Behaviour read_behaviour(std::string_view core_name);

}  // namespace orvantix::stand_in
