// The service client's trust in the bundle beside the program: what its connections do to the
// parsed bundle that the probes verify with, and how a replaced bundle ends what was kept.
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "foundation/runtime_support.h"
#include "net/socket.h"
#include "net/tls_stream.h"
#include "net/trust_store.h"
#include "service_api/service_test.h"
#include "support/net/tls_server.h"

namespace orvantix::api_client::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoConnection = "Проверьте подключение к интернету";

class BundleTest : public ServiceTest {
  protected:
    static fs::path bundle() { return runtime_support::app_dir() / "cacert.pem"; }

    // Replaces the bundle in one step, as an update of the program would.
    static void use_bundle(const std::vector<std::string>& pki_files) {
        std::string bytes;
        for (const std::string& file : pki_files)
            bytes += read_file(testing::test_pki(file)).value();
        const fs::path staged = bundle().string() + ".new";
        write_file(staged, bytes);
        fs::rename(staged, bundle());
    }

    // One call on a thread of its own, so on a connection of its own: the answer or the error.
    static std::string call_on_new_thread(const std::string& base) {
        std::string outcome;
        std::thread([&] { outcome = call(base); }).join();
        return outcome;
    }
    static std::string call(const std::string& base) {
        try {
            return ApiClient(base)._request("GET", "/x", std::nullopt, 5).dump();
        } catch (const ApiError& e) {
            return e.what();
        }
    }
};

// A probe verifies against the same parsed bundle as the service client. The bundle holds a CA
// that is not a root: a chain ending there is no chain for either, and no number of the client's
// connections changes what the probe accepts or the flags of the parsed bundle.
TEST_F(BundleTest, ApiCallsLeaveTheProbesVerificationAsItWas) {
    use_bundle({"intermediate.pem"});
    testing::TlsServer deep(testing::TlsIdentity::deep);
    deep.respond({testing::http_response(200, R"({"v":1})")});
    const auto probe_accepts = [&] {
        net::TlsClientContext context(bundle());
        net::TlsStream tls(net::connect_tcp("127.0.0.1", deep.port(), 5), context, "127.0.0.1");
        try {
            tls.handshake();
            return true;
        } catch (const CertificateError&) {
            return false;
        }
    };
    const auto shared_flags = [] {
        return X509_VERIFY_PARAM_get_flags(
            X509_STORE_get0_param(net::shared_trust_store(bundle()).get()));
    };

    const unsigned long flags = shared_flags();
    EXPECT_FALSE(probe_accepts());
    const std::string base = "https://127.0.0.1:" + std::to_string(deep.port());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call_on_new_thread(base), kNoConnection);
        EXPECT_EQ(call(base), kNoConnection);
    }
    EXPECT_FALSE(probe_accepts());
    EXPECT_EQ(shared_flags(), flags);
    EXPECT_EQ(deep.handshakes(), 0);
}

// A thread that lives through the change of the bundle (as the supervisor's does) resumes its
// session while the bundle stays, and has no call succeed on a kept session once the bundle no
// longer trusts the service.
TEST_F(BundleTest, ReplacedBundleEndsTheSessionsKeptByALivingThread) {
    use_bundle({"ca.pem"});
    testing::TlsServer server;
    server.respond({testing::http_response(200, R"({"v":1})")});
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());

    std::promise<void> before_done;
    std::promise<void> replaced;
    std::vector<std::string> outcomes;
    std::thread supervisor([&, replaced_then = replaced.get_future()] {
        outcomes.push_back(call(base));
        outcomes.push_back(call(base));
        before_done.set_value();
        replaced_then.wait();
        outcomes.push_back(call(base));
        outcomes.push_back(call(base));
    });
    before_done.get_future().wait();
    const int resumed_before = server.resumed();
    use_bundle({"other-ca.pem"});
    replaced.set_value();
    supervisor.join();

    EXPECT_EQ(resumed_before, 1);  // the server closes each connection: the second call resumed
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{R"({"v":1})", R"({"v":1})", kNoConnection, kNoConnection}));
    EXPECT_EQ(server.handshakes(), 2);

    // Back to a bundle that trusts the service: calls succeed again.
    use_bundle({"ca.pem"});
    EXPECT_EQ(call(base), R"({"v":1})");
}

}  // namespace
}  // namespace orvantix::api_client::test
