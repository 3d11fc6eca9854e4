// The service client's trust in the bundle beside the program: what its connections do to the
// parsed bundle that the probes verify with, and how a replaced bundle ends what was kept.
#include <openssl/x509_vfy.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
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

// A thread that lives through the whole test, as the supervisor's does, making the calls it is
// given one after the other.
class LivingThread {
  public:
    LivingThread() : thread_([this] { run(); }) {}
    ~LivingThread() {
        post({});
        thread_.join();
    }
    std::string run_on_it(std::function<std::string()> work) {
        std::packaged_task<std::string()> task(std::move(work));
        std::future<std::string> result = task.get_future();
        post(std::move(task));
        return result.get();
    }

  private:
    void post(std::packaged_task<std::string()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ready_.notify_one();
    }
    void run() {
        for (;;) {
            std::packaged_task<std::string()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            if (!task.valid())
                return;  // the empty task ends the thread
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<std::string()>> tasks_;
    std::thread thread_;  // last: starts once the rest is made
};

// One thread's calls while the bundle changes under it: it resumes its session while the bundle
// stays, and no call succeeds on a session kept from before once the bundle no longer trusts the
// service or has gone.
TEST_F(BundleTest, ChangedBundleEndsTheSessionsKeptByALivingThread) {
    testing::TlsServer server;
    server.respond({testing::http_response(200, R"({"v":1})")});
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    const std::string ok = R"({"v":1})";
    struct Step {
        std::vector<std::string> bundle;  // none: the file is removed
        std::string outcome;              // of each of two calls; the server closes each connection
        int resumed;                      // the server's count of resumed sessions after the step
    };
    const Step steps[] = {
        {{"ca.pem"}, ok, 1},
        {{"other-ca.pem"}, kNoConnection, 1},
        {{"ca.pem"}, ok, 2},
        {{}, kNoConnection, 2},
    };
    LivingThread supervisor;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.bundle.empty() ? "no bundle" : step.bundle.front());
        if (step.bundle.empty())
            fs::remove(bundle());
        else
            use_bundle(step.bundle);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(supervisor.run_on_it([&] { return call(base); }), step.outcome);
        EXPECT_EQ(server.resumed(), step.resumed);
    }
    EXPECT_EQ(server.handshakes(), 4);
}

}  // namespace
}  // namespace orvantix::api_client::test
