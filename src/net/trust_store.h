// The trust anchors of a CA bundle, parsed once per process: parsing a bundle of the system's
// size costs far more CPU than the handshake it serves. Every TLS context made from the bundle
// shares one parsed store, or a private copy holding the same certificates; the file is read
// again when it changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

typedef struct x509_store_st X509_STORE;

namespace orvantix::net {

struct TrustStoreFree {
    void operator()(X509_STORE* store) const;
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreFree>;

// A reference of the caller's own to the parsed certificates of `ca_bundle`. The store parsed
// before is given again while the file keeps its identity, size and times. Throws OsError when
// the bundle cannot be loaded (also when it was loaded before and has gone since, and when it is
// refused unread: not a regular file, or over file_bounds::kCaBundle). Any thread.
TrustStore shared_trust_store(const std::filesystem::path& ca_bundle);

// A store of the caller's own with the certificates and CRLs of `parsed` (a reference to each, no
// parse) and default verification flags: for a user that writes into the store it is given, as
// libcurl does at every connection, so that nothing it writes reaches another user of `parsed`.
// Any thread; throws OsError when memory runs out.
TrustStore private_copy(X509_STORE* parsed);

// What shared_trust_store has done in this process, over every bundle: the stores it handed out
// and the parses they took. A parse per change of a file, not per use, is the point of it.
struct TrustStoreCounts {
    std::uint64_t handed_out = 0;
    std::uint64_t parsed = 0;
};
TrustStoreCounts trust_store_counts();

}  // namespace orvantix::net
