/*
 * Builds the CA bundle's path: cacert.pem in the folder runtime_support::app_dir gives.
 */
#include "probes/builtin_settings.h"

#include "foundation/runtime_support.h"

namespace orvantix::probes {

std::filesystem::path ca_bundle_path() {
    return runtime_support::app_dir() / kCaBundleName;
}

}  // namespace orvantix::probes
