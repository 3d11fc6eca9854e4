// Connecting and disconnecting, the automatic connect, the elevated restart and shut-down.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

#include "base/errors.h"
#include "platform/elevation.h"
#include "selection_fixture.h"
#include "support/temp_dir.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

// `head`'s keys, then the state's.
Json joined(Json head, const Json& state) {
    // Copies the state's keys after head's; a state key that head also has overwrites it, and with
    // keys kept in insertion order the dump comparisons below pin this order.
    for (const auto& [key, value] : state.items())
        head[key] = value;
    return head;
}

// The message both connect and _connect_selected give when the selected region has no server in
// the list.
const char* const kRegionMissing =
    "Выбранный регион временно отсутствует. Обновите список или выберите другой.";

// The cases pin the order of the checks: sign-in before admin rights, rights before the list, the
// list before the region; in every case no connect reaches the supervisor.
TEST_F(BridgeTest, ConnectRefusesInOrderAndHandsNothingOver) {
    struct Case {
        const char* name;
        bool token;
        bool admin;
        bool list;
        Json servers_error;
        Json mode;
        Json region;
        std::string result;
    };
    const Case cases[] = {
        {"signed out first", false, false, false, nullptr, "auto", "DE",
         R"({"ok": false, "error": "Сначала войдите в аккаунт"})"},
        {"rights before the list", true, false, false, nullptr, "auto", "DE",
         R"({"ok": false, "error": "Нужны права администратора", "need_admin": true})"},
        {"empty after a failed load", true, true, false, "Нет связи с сервером", "auto", "DE",
         R"({"ok": false, "error": "Нет связи с сервером", "need_subscription": true})"},
        {"empty after an empty load", true, true, false, nullptr, "auto", "DE",
         R"({"ok": false, "error": "Обновите список серверов или активируйте подписку", )"
         R"("need_subscription": true})"},
        {"empty message text", true, true, false, "", "auto", "DE",
         R"({"ok": false, "error": "Обновите список серверов или активируйте подписку", )"
         R"("need_subscription": true})"},
        {"region gone", true, true, true, nullptr, "auto", "ZZ",
         std::string(R"({"ok": false, "error": ")") + kRegionMissing + "\"}"},
        {"region not a text", true, true, true, nullptr, "auto", 5,
         std::string(R"({"ok": false, "error": ")") + kRegionMissing + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session token lives in a file under the data directory, so it is removed so that a
        // case meant to be signed out does not inherit one.
        std::filesystem::remove(data_.path() / "session.token");
        // Set before make so the bridge built for this case sees this answer about admin rights.
        admin_ = c.admin;
        JsApi& bridge = make(c.token ? std::optional<std::string>("TOK") : std::nullopt);
        if (c.list)
            put_list(bridge, two_regions());
        // change_fields writes the fields directly, so each case sets the load error, mode and
        // region without any load.
        bridge.change_fields([&](JsApi::Fields& f) {
            f.servers_error = c.servers_error;
            f.selection_mode = c.mode;
            f.selected_region = c.region;
        });
        // Comparing dumps checks the key order and the absence of any extra key, such as
        // need_subscription in the region cases.
        EXPECT_EQ(json::dump(bridge.connect()), c.result);
        EXPECT_TRUE(supervisor_->connects().empty());
    }
}

// In auto mode the region's servers become the candidates and its first leads; any other mode,
// including "Auto" with a capital, hands over the selected server alone with no candidates and an
// empty region, and bypass follows the stored value's truth ("no" gives true, 0 gives false).
TEST_F(BridgeTest, ConnectHandsOverTheSelection) {
    struct Case {
        const char* name;
        Json mode;
        Json region;
        int selected;
        Json bypass_ru;
        std::string server;
        std::vector<std::string> candidates;
        std::string request_region;
        bool bypass;
    };
    const Case cases[] = {
        // The selected server need not lie in the region: the region's first server leads.
        {"region",
         "auto",
         "DE",
         1,
         true,
         "de0.example",
         {"de0.example", "de3.example"},
         "DE",
         true},
        {"one server", "manual", "ZZ", 2, false, "fr2.example", {}, "", false},
        {"unknown mode counts as one server", "Auto", "DE", 1, "no", "fr1.example", {}, "", true},
        {"bypass as stored",
         "auto",
         "FR",
         0,
         0,
         "fr1.example",
         {"fr1.example", "fr2.example"},
         "FR",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new supervisor per case, so connects() holds this case's call only.
        supervisor_ = std::make_shared<FakeSupervisor>();
        JsApi& bridge = make();
        put_list(bridge, two_regions(), c.selected);
        bridge.change_fields([&](JsApi::Fields& f) {
            f.selection_mode = c.mode;
            f.selected_region = c.region;
            f.bypass_ru = c.bypass_ru;
        });
        Json out = bridge.connect();
        const auto calls = supervisor_->connects();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].server.address, c.server);
        EXPECT_EQ(addresses(calls[0].candidates), c.candidates);
        EXPECT_EQ(calls[0].region, c.request_region);
        EXPECT_EQ(calls[0].bypass, c.bypass);

        // The reply is ok:true followed by the supervisor's snapshot, and that snapshot shows the
        // connect under way.
        EXPECT_EQ(json::dump(out), json::dump(joined({{"ok", true}}, supervisor_->snapshot())));
        EXPECT_EQ(out["phase"], "connecting");
    }
}

// out_of_range comes for an empty list and for selected 4 past the end; a selected region absent
// from the list gives InvalidValueError with the region message, and none of these reach the
// supervisor.
TEST_F(BridgeTest, SelectionThatCannotBeHandedOverFailsBeforeTheSupervisor) {
    JsApi& bridge = make();
    EXPECT_THROW(bridge._connect_selected(), std::out_of_range);  // empty list
    put_list(bridge, two_regions(), 4);
    EXPECT_THROW(bridge._connect_selected(), std::out_of_range);
    bridge.change_fields([](JsApi::Fields& f) {
        f.selected = 0;
        f.selected_region = "ZZ";
    });
    try {
        bridge._connect_selected();
        ADD_FAILURE() << "no failure";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), kRegionMissing);
    }
    EXPECT_TRUE(supervisor_->connects().empty());
}

TEST_F(BridgeTest, ConnectUnderWayHoldsSelectionsButNotStateReads) {
    // A supervisor whose connect waits for the test, while the bridge's connect holds its lock.
    class HeldSupervisor : public FakeSupervisor {
      public:
        // Blocks inside the supervisor's connect until the test releases the gate, while the
        // bridge's connect is waiting on this call.
        void connect(const vless::VlessServer& server, bool bypass,
                     std::vector<vless::VlessServer> candidates, std::string region) override {
            // exchange lets only the first entry fulfil the promise; a second set_value would
            // throw.
            if (!entered_once.exchange(true))
                entered.set_value();
            // A shared_future, so waiting on it does not consume it.
            gate.wait();
            FakeSupervisor::connect(server, bypass, std::move(candidates), std::move(region));
        }
        std::atomic<bool> entered_once{false};
        std::promise<void> entered;
        std::shared_future<void> gate;
    };
    auto held = std::make_shared<HeldSupervisor>();
    std::promise<void> release;
    held->gate = release.get_future().share();
    supervisor_ = held;
    JsApi& bridge = make();
    put_list(bridge, two_regions());
    bridge.change_fields([](JsApi::Fields& f) { f.selected_region = "DE"; });

    auto connecting = std::async(std::launch::async, [&] { return bridge.connect(); });
    // Once connect has entered the supervisor, the bridge is inside its connect, and the reads and
    // the choice below start while that is so.
    ASSERT_EQ(held->entered.get_future().wait_for(30s), std::future_status::ready);
    auto reads = std::async(std::launch::async, [&] {
        return std::vector<Json>{bridge.get_state(), bridge.get_ping(), bridge.disconnect()};
    });
    auto choice = std::async(std::launch::async, [&] { return bridge.select_region("FR"); });
    // A state read, a ping and a disconnect are expected to finish while the connect is still
    // held.
    const bool read_at_once = reads.wait_for(30s) == std::future_status::ready;
    // The choice may only come after the connect; a wrong one would usually be done by now.
    const bool choice_waited = choice.wait_for(100ms) == std::future_status::timeout;
    // Released only after both waits, so the measured states reflect the held connect; released
    // earlier, both would simply finish.
    release.set_value();

    EXPECT_TRUE(read_at_once) << "a state read waited for the bridge's lock";
    EXPECT_TRUE(choice_waited) << "a selection ran while connect held the bridge's lock";
    // The read saw DE, because the choice of FR had not run yet.
    EXPECT_EQ(reads.get()[0]["selected_region"], "DE");
    EXPECT_EQ(connecting.get()["ok"], true);
    // The choice ran once the connect was released and sets the region afterwards.
    EXPECT_EQ(choice.get()["selected_region"], "FR");
}

TEST_F(BridgeTest, DisconnectAndPingAnswerWithTheConnectionState) {
    // Disconnect and ping need no sign-in.
    JsApi& bridge = make(std::nullopt);  // also signed out
    supervisor_->set_desired(true);
    Json off = bridge.disconnect();
    EXPECT_EQ(supervisor_->disconnects(), 1);
    // The reply is ok:true followed by the supervisor's snapshot, which now has desired false.
    EXPECT_EQ(json::dump(off), json::dump(joined({{"ok", true}}, supervisor_->snapshot())));
    EXPECT_EQ(off["desired"], false);

    // Disconnecting when nothing is wanted is no failure either.
    EXPECT_EQ(bridge.disconnect()["ok"], true);

    const Json ping = bridge.get_ping();
    EXPECT_EQ(json::dump(ping), json::dump(joined({{"ok", true}, {"authenticated", false}},
                                                  supervisor_->snapshot())));
    // A second bridge made with a token reports authenticated true, read from the token alone.
    EXPECT_EQ(make("TOK").get_ping()["authenticated"], true);
    EXPECT_EQ(service_.request_count(), 0u);  // neither asks the service
}

// The first call connects only when started minimized, signed in, with a list and no connection
// wanted; a refusal from connect comes back as its own reply, and every later call returns
// started:false.
TEST_F(BridgeTest, AutomaticConnectOnlyOnTheFirstCallAfterAHiddenStart) {
    const std::string not_started = R"({"ok": true, "started": false})";
    // Lets the later login in each case obtain a token, so the second call meets every condition
    // for a connect.
    service_.route("POST", "/api/auth/login", Reply(200, R"({"token": "T2", "user": {}})"));
    struct Case {
        const char* name;
        bool minimized;
        bool token;
        bool list;
        bool desired;
        bool admin;
        std::string first;  // the first call's result; "connect" for the connect result
    };
    const Case cases[] = {
        {"not minimized", false, true, true, false, true, not_started},
        {"signed out", true, false, true, false, true, not_started},
        {"no list", true, true, false, false, true, not_started},
        {"already wanted", true, true, true, true, true, not_started},
        {"connects", true, true, true, false, true, "connect"},
        {"connect refuses", true, true, true, false, false,
         R"({"ok": false, "error": "Нужны права администратора", "need_admin": true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A token file left by an earlier case would sign in a case meant to be signed out.
        std::filesystem::remove(data_.path() / "session.token");
        supervisor_ = std::make_shared<FakeSupervisor>();
        supervisor_->set_desired(c.desired);
        admin_ = c.admin;
        JsApi& bridge =
            make(c.token ? std::optional<std::string>("TOK") : std::nullopt, c.minimized);
        bridge.change_fields([](JsApi::Fields& f) { f.selected_region = "DE"; });
        if (c.list)
            put_list(bridge, two_regions());
        const Json first = bridge.maybe_autoconnect();
        if (c.first == "connect") {
            EXPECT_EQ(first["ok"], true);
            EXPECT_FALSE(first.contains("started"));
            EXPECT_EQ(first.value("phase", ""), "connecting");
            EXPECT_EQ(supervisor_->connects().size(), 1u);
        } else {
            EXPECT_EQ(json::dump(first), json::dump(json::parse(c.first)));
        }
        // Connects so far, so the second call is checked to add none.
        const std::size_t requests = supervisor_->connects().size();

        // Whatever the first call found, later calls never connect, also once signed in with a
        // list and nothing wanted.
        api_->login("u@x.ru", "pw");
        ASSERT_TRUE(api_->has_token());
        put_list(bridge, two_regions());
        supervisor_->set_desired(false);
        EXPECT_EQ(json::dump(bridge.maybe_autoconnect()), not_started);
        EXPECT_EQ(supervisor_->connects().size(), requests);
    }
}

// A refused or dismissed prompt reads the same, whatever pkexec's status and words; only the
// launcher's own refusal says why. The program goes on either way. The launcher is a script in
// the place of the real one, asked as the program asks it.
TEST_F(BridgeTest, RefusedRestartKeepsTheProgramRunning) {
    int exits = 0;
    // exit_ counts calls instead of ending the test process.
    exit_ = [&exits] { ++exits; };
    const std::string not_given = "Не удалось запросить права администратора";
    struct Case {
        const char* what;
        std::string launcher;  // the launcher's shell script
        std::string error;
    };
    const Case cases[] = {
        {"not authorised",
         "echo 'Error executing command as another user: Not authorized' >&2\n"
         "exit 127",
         not_given},
        {"dismissed",
         "echo 'Error executing command as another user: Request dismissed' >&2\n"
         "exit 126",
         not_given},
        // Cancel with some agents: pkexec says nothing and ends as if not authorised.
        {"cancelled, 127 without a word", "exit 127", not_given},
        {"cancelled, 126 without a word", "exit 126", not_given},
        {"refused by the launcher",
         "echo 'Error executing command as another user: Not authorized' >&2\n"
         "echo 'orvantix-vpn-elevate: папку программы может изменить не только root: /home/u/b' "
         ">&2\nexit 127",
         not_given + ": папку программы может изменить не только root: /home/u/b"},
    };
    testing::TempDir dir;
    const auto launcher = dir.path() / platform::kLauncherFile;
    // Runs the real elevated restart against the script written below; launcher_reason receives
    // the launcher's own refusal text, if any.
    relaunch_ = [&launcher](std::string* launcher_reason) {
        return platform::relaunch_elevated(launcher, {}, platform::kElevationGrace, nullptr,
                                           launcher_reason);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script is rewritten per case and made executable (0755) so the restart runs it.
        std::ofstream(launcher) << "#!/bin/sh\n" << c.launcher << "\n";
        ::chmod(launcher.c_str(), 0755);
        // Every refusal gives ok:false with the same message, extended only by the launcher's own
        // reason.
        EXPECT_EQ(json::dump(make().relaunch_admin()),
                  json::dump(Json{{"ok", false}, {"error", c.error}}));
    }
    // No refused restart ended the program.
    EXPECT_EQ(exits, 0);
}

TEST_F(BridgeTest, GrantedRestartEndsTheProcessHalfASecondLater) {
    // Shared with the timer thread, which may outlive a failed test.
    auto ended = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
    // Counts exit calls, so a second call neither sets the promise again, which would throw, nor
    // goes unnoticed.
    auto calls = std::make_shared<std::atomic<int>>(0);
    exit_ = [ended, calls] {
        if (calls->fetch_add(1) == 0)
            ended->set_value(std::chrono::steady_clock::now());
    };
    // The elevated restart always reports success here.
    relaunch_ = [](std::string*) { return true; };
    JsApi& bridge = make();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(json::dump(bridge.relaunch_admin()), R"({"ok": true})");
    // Calls meanwhile are served as usual.
    EXPECT_EQ(bridge.get_ping()["ok"], true);
    auto when = ended->get_future();
    ASSERT_EQ(when.wait_for(30s), std::future_status::ready);
    // The exit comes no earlier than half a second after the request; the 450 ms bound leaves room
    // for clock granularity.
    EXPECT_GE(when.get() - asked, 450ms);
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(count_requests("/api/vpn/heartbeat"), 0u);  // no shut-down step
}

// The supervisor closes first, then the tester, and only then is the heartbeat sent, with
// connected false.
TEST_F(BridgeTest, ShutDownClosesSupervisorThenTesterThenSendsTheLastHeartbeat) {
    struct Log {
        // Steps are added under a lock so that concurrent close calls cannot corrupt the vector.
        std::mutex mu;
        std::vector<std::string> steps;
        void add(std::string step) {
            std::lock_guard guard(mu);
            steps.push_back(std::move(step));
        }
    };
    auto log = std::make_shared<Log>();
    class ClosingSupervisor : public FakeSupervisor {
      public:
        ClosingSupervisor(std::shared_ptr<Log> log, testing::StandInService& service)
            : log_(std::move(log)), service_(service) {}
        void close() override {
            // Records how many requests the service had seen when the supervisor closed; 0 proves
            // the heartbeat came later.
            log_->add("supervisor, requests " + std::to_string(service_.request_count()));
        }

      private:
        std::shared_ptr<Log> log_;
        testing::StandInService& service_;
    };
    class ClosingTester : public FakeTester {
      public:
        explicit ClosingTester(std::shared_ptr<Log> log) : log_(std::move(log)) {}
        void close() override { log_->add("tester"); }

      private:
        std::shared_ptr<Log> log_;
    };
    supervisor_ = std::make_shared<ClosingSupervisor>(log, service_);
    tester_ = std::make_shared<ClosingTester>(log);
    service_.route("POST", "/api/vpn/heartbeat", Reply(200, R"({"ok": true})"));
    // A fresh bridge shut down at once, with no state read, so the heartbeat is the service's only
    // request.
    make().on_closing();
    EXPECT_EQ(log->steps, (std::vector<std::string>{"supervisor, requests 0", "tester"}));
    ASSERT_EQ(service_.request_count(), 1u);
    EXPECT_EQ(service_.requests()[0].path, "/api/vpn/heartbeat");
    EXPECT_EQ(json::parse(service_.requests()[0].body)["connected"], false);
}

}  // namespace
}  // namespace orvantix::client_app::test
