#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/errors.h"
#include "net/net_errors.h"
#include "net/tls_stream.h"
#include "support/files.h"
#include "support/net/tls_server.h"
#include "support/temp_dir.h"

namespace orvantix::net {
namespace {

namespace fs = std::filesystem;

X509_STORE* store_of(const TlsClientContext& context) {
    return SSL_CTX_get_cert_store(context.native());
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Whether a context made from `bundle` now trusts the test server.
bool trusts_server(const fs::path& bundle) {
    testing::TlsServer server;
    const TlsClientContext context(bundle);
    TlsStream tls(connect_tcp("127.0.0.1", server.port(), 5), context, "127.0.0.1");
    tls.set_timeout(5);
    try {
        tls.handshake();
        return true;
    } catch (const CertificateError&) {
        return false;
    }
}

// Contexts share the parsed bundle while the file stays as it was, each still a context of its
// own; a rewritten or replaced file is parsed again, and a removed one fails as before.
TEST(TrustStore, ParsedOnceUntilTheFileChanges) {
    testing::TempDir dir;
    const fs::path bundle = dir.path() / "cacert.pem";
    const std::string test_ca = testing::read_file(testing::test_pki("ca.pem"));
    const std::string other_ca = testing::read_file(testing::test_pki("other-ca.pem"));
    write(bundle, test_ca);

    const TlsClientContext first(bundle);
    const TlsClientContext second(bundle);
    EXPECT_NE(first.native(), second.native());
    EXPECT_EQ(store_of(first), store_of(second));
    EXPECT_TRUE(trusts_server(bundle));

    write(bundle, other_ca);  // rewritten in place
    const TlsClientContext rewritten(bundle);
    EXPECT_NE(store_of(rewritten), store_of(first));
    EXPECT_FALSE(trusts_server(bundle));

    const fs::path staged = dir.path() / "cacert.pem.new";
    write(staged, test_ca);
    fs::rename(staged, bundle);  // replaced by another file
    EXPECT_TRUE(trusts_server(bundle));

    fs::remove(bundle);
    EXPECT_THROW(TlsClientContext{bundle}, OsError);
    write(bundle, "no certificates here\n");
    EXPECT_THROW(TlsClientContext{bundle}, OsError);
}

}  // namespace
}  // namespace orvantix::net
