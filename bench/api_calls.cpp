// Service calls per second when every call opens a connection of its own: the TLS handshake
// verified against a CA bundle of the system's size, the request and the answer. The service is
// the stand-in on loopback, answering with "Connection: close"; "cacert.pem" beside this program
// is the system bundle with the test CA appended.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "service_api/api_client.h"
#include "support/service/stand_in_service.h"

namespace {

using namespace orvantix;

void BM_CallOnItsOwnConnection(benchmark::State& state) {
    testing::StandInService service(testing::ServiceTls::Trusted);
    service.route(
        "GET", "/api/payments/plans",
        testing::Reply{200, R"({"plans": []})", "application/json", {}, {{"Connection", "close"}}});
    // No token file: the plans call needs none.
    api_client::ApiClient api(service.base_url(),
                              std::filesystem::temp_directory_path() / "orvantix-bench-no-token");
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(api.get_plans());
        } catch (const api_client::ApiError& e) {
            state.SkipWithError((std::string(e.what()) + ": " + e.cause()).c_str());
            break;
        }
    }
    state.counters["calls"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time: the client's CPU and the server's both bound the rate of calls.
BENCHMARK(BM_CallOnItsOwnConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
