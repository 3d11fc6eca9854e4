/*
 * Converts results and tester snapshots into the JSON records the page reads, walking the results
 * in their stored order.
 */
#include "supervision/tester.h"

namespace orvantix::server_tester {

json::Json to_json(const ServerResult& result) {
    json::Json record = json::Json::object();
    // An unmeasured server gets an explicit null ms instead of a missing key.
    record["ms"] = result.ms ? json::Json(*result.ms) : json::Json(nullptr);
    record["available"] = result.available;
    // These are empty for the incompatible record, so its passed and attempts keys are left out.
    if (result.passed) {
        record["passed"] = *result.passed;
    }
    if (result.attempts) {
        record["attempts"] = *result.attempts;
    }
    record["detail"] = result.detail;
    return record;
}

json::Json TesterSnapshot::to_json() const {
    json::Json records = json::Json::object();
    for (const auto& [key, result] : results) {
        records[key] = server_tester::to_json(result);
    }
    return json::Json::object({{"running", running},
                               {"results", std::move(records)},
                               {"error", error},
                               {"checked", checked}});
}

}  // namespace orvantix::server_tester
