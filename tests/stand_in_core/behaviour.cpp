/*
 * Turns the ORVANTIX_STANDIN_* environment variables into a Behaviour. An unset or empty variable
 * counts as absent, and a malformed value throws BehaviourError. The settings for every core are
 * read first; when ORVANTIX_STANDIN_FOR is set and does not list core_name, the settings for
 * single cores keep their defaults.
 */
#include "behaviour.h"

#include <charconv>
#include <cstdlib>

namespace orvantix::stand_in {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // An empty value counts as unset, so a variable set to nothing behaves as though it were
    // absent.
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::string(v);
}

// Splits on commas and drops empty items, so "a,,b," gives {a, b}, and duplicates collapse into
// one entry.
std::set<std::string> list(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        // For the last item comma is npos, so the length is huge and substr takes the rest of the
        // text.
        const std::string item = text.substr(start, comma - start);
        if (!item.empty()) {
            out.insert(item);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

bool flag(const char* name) {
    const auto v = env(name);
    // Unset, empty or "0" mean false and only "1" means true; any other value, such as "yes",
    // throws.
    if (!v || *v == "0") {
        return false;
    }
    if (*v != "1") {
        throw BehaviourError(std::string(name) + " must be 0 or 1");
    }
    return true;
}

int number(const char* name, int low, int high) {
    // The variable must be set and non-empty; both callers check env before calling.
    const std::string v = *env(name);
    int n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars rejects a leading plus sign or space, and the end check rejects trailing text, so
    // "+5", " 5" and "5ms" all throw.
    if (ec != std::errc() || end != v.data() + v.size() || n < low || n > high) {
        throw BehaviourError(std::string(name) + " must be a number from " + std::to_string(low) +
                             " to " + std::to_string(high));
    }
    return n;
}

}  // namespace

Behaviour read_behaviour(std::string_view core_name) {
    Behaviour b;
    if (const auto v = env("ORVANTIX_STANDIN_MAP")) {
        try {
            b.targets = TargetMap::parse(*v);
        } catch (const std::invalid_argument& e) {
            // Rewraps the parser's error as a BehaviourError that names the variable.
            throw BehaviourError(std::string("ORVANTIX_STANDIN_MAP: ") + e.what());
        }
    }
    if (const auto v = env("ORVANTIX_STANDIN_DEAD")) {
        for (const auto& host : list(*v)) {
            b.dead_servers.insert(normalise_host(host));
        }
    }
    b.refuse_ipv6 = flag("ORVANTIX_STANDIN_NO_IPV6");
    b.dump_dir = env("ORVANTIX_STANDIN_DUMP_DIR").value_or("");

    // list drops empty items, so an empty core name (a folder not named in the expected form)
    // never matches when the variable is set.
    if (const auto v = env("ORVANTIX_STANDIN_FOR");
        v && !list(*v).contains(std::string(core_name))) {
        return b;
    }
    b.print = env("ORVANTIX_STANDIN_PRINT").value_or("");
    if (env("ORVANTIX_STANDIN_EXIT")) {
        b.exit_status = number("ORVANTIX_STANDIN_EXIT", 0, 255);
    }
    b.no_listen = flag("ORVANTIX_STANDIN_NO_LISTEN");
    if (env("ORVANTIX_STANDIN_LISTEN_DELAY_MS")) {
        b.listen_delay_ms = number("ORVANTIX_STANDIN_LISTEN_DELAY_MS", 0, 600000);
    }
    b.ignore_sigterm = flag("ORVANTIX_STANDIN_IGNORE_SIGTERM");
    b.escape = flag("ORVANTIX_STANDIN_ESCAPE");
    return b;
}

}  // namespace orvantix::stand_in
