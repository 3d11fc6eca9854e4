// A bridge over the stand-in service (the real API client, real HTTP on loopback), a real
// settings store in a temporary data folder, and a recording supervisor and tester.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/vless.h"
#include "service_api/service_test.h"
#include "shell/client_app.h"
#include "supervision/connection_manager.h"

namespace orvantix::client_app::test {

using testing::Reply;

// Stands in for the connection supervisor: records the requests and answers a snapshot whose
// `desired` the test sets.
class FakeSupervisor : public connection_manager::Supervisor {
  public:
    struct ConnectCall {
        vless::VlessServer server;
        bool bypass;
        std::vector<vless::VlessServer> candidates;
        std::string region;
    };

    void connect(const vless::VlessServer& server, bool bypass,
                 std::vector<vless::VlessServer> candidates, std::string region) override {
        std::lock_guard guard(mu_);
        connects_.push_back({server, bypass, std::move(candidates), std::move(region)});
        desired_ = true;
    }
    void disconnect() override {
        std::lock_guard guard(mu_);
        ++disconnects_;
        desired_ = false;
    }
    json::Json snapshot() override {
        std::lock_guard guard(mu_);
        json::Json s = json::Json::object();
        s["phase"] = desired_ ? "connecting" : "disconnected";
        s["connected"] = false;
        s["desired"] = desired_;
        s["ms"] = nullptr;
        s["active_server"] = nullptr;
        s["detail"] = "";
        s["retry_in"] = 0;
        if (attempted_) {
            s["region"] = "DE";
            s["candidate"] = 1;  // counts from 1, as the real record does
            s["candidates"] = 1;
        }
        s["quality"] = "unknown";
        s["typical_ms"] = nullptr;
        s["peak_ms"] = nullptr;
        s["quality_samples"] = 0;
        s["probe"] = json::Json::object();
        return s;
    }
    void close() override {}

    void set_desired(bool desired) {
        std::lock_guard guard(mu_);
        desired_ = desired;
    }
    void set_attempted() {
        std::lock_guard guard(mu_);
        attempted_ = true;
    }
    std::vector<ConnectCall> connects() const {
        std::lock_guard guard(mu_);
        return connects_;
    }
    int disconnects() const {
        std::lock_guard guard(mu_);
        return disconnects_;
    }

  private:
    mutable std::mutex mu_;
    bool desired_ = false;
    bool attempted_ = false;
    std::vector<ConnectCall> connects_;
    int disconnects_ = 0;
};

// Stands in for the page's tester: records the tests asked for and holds the results, run state
// and error the test gives it.
class FakeTester : public server_tester::Tester {
  public:
    struct StartCall {
        std::vector<std::string> keys;  // the servers' identities, in order
        bool force;
    };

    void start(const std::vector<vless::VlessServer>& servers, bool force) override {
        {
            std::lock_guard guard(mu_);
            StartCall call{{}, force};
            for (const auto& s : servers)
                call.keys.push_back(connection_manager::server_key(s));
            starts_.push_back(std::move(call));
        }
        if (on_start)
            on_start(force);
    }
    server_tester::TesterSnapshot snapshot() override {
        std::lock_guard guard(mu_);
        // The results map can be copied but not assigned.
        return server_tester::TesterSnapshot{running_, results_, error_, results_.size()};
    }
    void merge(const server_tester::ServerResults& results) override {
        std::lock_guard guard(mu_);
        for (const auto& [key, result] : results)
            results_[key] = result;
    }
    void close() override {}
    void run_on_this_thread(const std::vector<vless::VlessServer>&, const CancelEvent&) override {}

    // What a start does beyond being recorded (nothing when unset).
    std::function<void(bool force)> on_start;

    std::vector<StartCall> starts() const {
        std::lock_guard guard(mu_);
        return starts_;
    }
    void set_run(bool running, std::string error = {}) {
        std::lock_guard guard(mu_);
        running_ = running;
        error_ = std::move(error);
    }
    void clear() {
        std::lock_guard guard(mu_);
        results_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<StartCall> starts_;
    bool running_ = false;
    std::string error_;
    server_tester::ServerResults results_;
};

// A VLESS link whose name gives the server's country.
inline std::string link(const std::string& host, const std::string& name) {
    return "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@" + host + ":443?type=tcp#" + name;
}

inline std::string servers_answer(const std::vector<std::string>& links) {
    return json::Json::object({{"servers", links}}).dump();
}

inline const char* const kAccount = R"({"authenticated": true, "user": {"email": "u@x.ru"}})";

class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest() {
        service_.route("GET", "/api/auth/me", Reply(200, kAccount));
        service_.route("POST", "/api/vpn/client-error", Reply(200, R"({"ok": true})"));
    }

    std::filesystem::path settings_file() const { return data_.path() / "settings.json"; }

    void save_settings(const json::Json& object) {
        api_client::test::write_file(settings_file(), object.dump());
    }
    json::Json saved_settings() const {
        const auto text = api_client::test::read_file(settings_file());
        return text ? json::parse(*text) : json::Json::object();
    }

    void serve_links(const std::vector<std::string>& links) {
        service_.route("GET", "/api/vpn/config", Reply(200, servers_answer(links)));
    }

    // The bridge, signed in unless `token` is none.
    JsApi& make(std::optional<std::string> token = "TOK", bool minimized = false) {
        if (token)
            api_client::test::write_file(data_.path() / "session.token", *token);
        JsApiDeps deps;
        deps.api = std::make_shared<api_client::ApiClient>(base_url_.value_or(service_.base_url()),
                                                           data_.path() / "session.token");
        api_ = deps.api;
        deps.engine = nullptr;
        deps.hwid = "0A1B2C3D4E5F";
        deps.settings = std::make_shared<runtime_support::Settings>(settings_file());
        deps.minimized = minimized;
        deps.make_supervisor = [this](std::shared_ptr<vpn_engine::Engine>,
                                      std::function<bool(bool)> heartbeat,
                                      SupervisorCallbacks callbacks) {
            heartbeat_ = std::move(heartbeat);
            callbacks_ = std::move(callbacks);
            return supervisor_;
        };
        deps.tester = tester_;
        deps.make_tester = [this] { return make_tester_(); };
        deps.is_admin = [this] { return admin_; };
        deps.relaunch_as_admin = [this](std::string* launcher_reason) {
            return relaunch_(launcher_reason);
        };
        deps.exit_process = exit_;
        deps.open_url = [this](const std::string& url) {
            opened_.push_back(url);
            return open_answer_;
        };
        deps.started_without_rights = without_rights_;
        bridge_ = std::make_unique<JsApi>(std::move(deps));
        return *bridge_;
    }

    // The texts sent as error reports, in order.
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& r : service_.requests())
            if (r.path == "/api/vpn/client-error")
                out.push_back(json::parse(r.body)["error"].get<std::string>());
        return out;
    }
    std::size_t count_requests(const std::string& path) const {
        const auto all = service_.requests();
        return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.path == path; });
    }

    testing::TempDataDir data_;
    api_client::test::NoProxyEnv env_;
    testing::StandInService service_;
    std::optional<std::string> base_url_;  // the service's address for make(), when not service_
    std::shared_ptr<FakeSupervisor> supervisor_ = std::make_shared<FakeSupervisor>();
    std::shared_ptr<FakeTester> tester_ = std::make_shared<FakeTester>();
    std::shared_ptr<api_client::ApiClient> api_;
    bool admin_ = true;
    bool without_rights_ = false;  // a logon start without rights
    // The private testers of connect-time tests, the elevation request and the process exit.
    server_tester::TesterFactory make_tester_ = [] { return std::make_unique<FakeTester>(); };
    std::function<bool(std::string* launcher_reason)> relaunch_ = [](std::string*) {
        return false;
    };
    std::function<void()> exit_ = [] {};
    std::function<bool(bool)> heartbeat_;
    SupervisorCallbacks callbacks_;
    std::vector<std::string> opened_;  // the addresses handed to the opener, in order
    bool open_answer_ = true;          // what the opener answers
    std::unique_ptr<JsApi> bridge_;
};

}  // namespace orvantix::client_app::test
