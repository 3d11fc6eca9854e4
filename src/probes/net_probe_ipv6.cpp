/*
 * Checks IPv6 reach by running the HTTPS probe against the IPv6 addresses of both check endpoints
 * at once, each on its own thread. The probe's expected failures and any cancel answer false.
 * Other exceptions are carried back and rethrown once both threads have finished.
 */
#include <array>
#include <exception>
#include <thread>

#include "base/errors.h"
#include "probes/builtin_settings.h"
#include "probes/net_probe.h"

namespace orvantix::net_probe {

namespace detail {

bool ipv6_supported_with(const HttpsProbeFn& probe, int port, const std::string& username,
                         const std::string& password, const CancelEvent* cancel, double timeout) {
    const auto cancelled = [cancel] { return cancel != nullptr && cancel->is_set(); };
    const auto check = [&](bool alternate, std::string_view address) {
        if (cancelled()) {
            return false;
        }
        try {
            probe(port, username, password,
                  HttpsProbeOptions{timeout, alternate, std::string(address)});
        } catch (const OsError&) {
            return false;
        } catch (const InvalidValueError&) {
            return false;
        } catch (const HttpProtocolError&) {
            return false;
        }
        // Cancel is looked at again after a success, so a cancel set during the probe still
        // answers false.
        return !cancelled();
    };

    struct Outcome {
        bool ok = false;
        std::exception_ptr error;
    };
    std::array<Outcome, 2> outcomes;
    // Each thread writes only its own slot of outcomes, so the two threads never touch the same
    // data.
    const auto run = [&](std::size_t i, bool alternate, std::string_view address) {
        try {
            outcomes[i].ok = check(alternate, address);
        } catch (...) {
            outcomes[i].error = std::current_exception();
        }
    };
    {
        // The jthreads join when this block ends, so outcomes is read only after both probes have
        // finished.
        std::jthread first(run, 0, false, probes::kPrimaryResolverV6);
        std::jthread second(run, 1, true, probes::kAlternateResolverV6);
    }
    // Both have ended; any other failure passes up, the first probe's before the second's.
    for (const Outcome& o : outcomes) {
        if (o.error) {
            std::rethrow_exception(o.error);
        }
    }
    return outcomes[0].ok && outcomes[1].ok;
}

}  // namespace detail

bool ipv6_supported(int port, const std::string& username, const std::string& password,
                    const CancelEvent* cancel, double timeout) {
    return detail::ipv6_supported_with(https_probe, port, username, password, cancel, timeout);
}

}  // namespace orvantix::net_probe
