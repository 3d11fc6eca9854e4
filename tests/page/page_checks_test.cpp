// The page while the servers are checked: how often it reads the progress, and the selected row
// when the results re-sort the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "page/page_fixture.h"

namespace orvantix::client_app::test {
namespace {

using json::Json;
using server_tester::ServerResult;
using server_tester::ServerResults;

// Enough servers that the list scrolls in the window.
std::vector<std::string> many_links() {
    std::vector<std::string> links;
    for (int i = 0; i < 14; ++i)
        links.push_back(link("de" + std::to_string(i) + ".example", "Germany"));
    return links;
}

// The selected row lies wholly inside the scrolled area.
constexpr const char* kSelectedInView = R"(((row, area) => !!row &&
    row.getBoundingClientRect().top >= area.getBoundingClientRect().top &&
    row.getBoundingClientRect().bottom <= area.getBoundingClientRect().bottom)(
  document.querySelector('#list .row.selected'), document.querySelector('#view-main .scroll')))";

class PageChecksTest : public PageTest {
  protected:
    PageChecksTest() {
        serve_links(links_);
        save_settings({{"selection_mode", "manual"}});
        // A check the test runs: started by the page, ended by the test.
        tester_->on_start = [this](bool) {
            tester_->clear();
            tester_->set_run(true);
        };
    }
    std::string key_of(std::size_t i) const {
        return connection_manager::server_key(vless::parse_vless_url(links_.at(i)));
    }
    std::vector<std::string> links_ = many_links();
};

TEST_F(PageChecksTest, ProgressIsReadOftenAndTheSelectedRowStaysInViewWhenTheListReSorts) {
    JsApi& bridge = make();
    run_page(bridge, [&](Page& page) {
        ASSERT_TRUE(page.wait_until(js::count("#list .row") + " === 14 && " +
                                    "document.getElementById('mode-manual').classList"
                                    ".contains('active')"));
        // The last server, chosen at the bottom of the list.
        page.eval("document.querySelector('#view-main .scroll').scrollTop = 1e6");
        page.click_row("Германия (14)");
        ASSERT_TRUE(page.wait_until(
            "document.querySelector('#list .row.selected .row-title').textContent === "
            "'Германия (14)'"));
        ASSERT_EQ(page.eval(kSelectedInView), true);
        page.snapshot("list.png");

        // While the check runs, the progress is read well within a second each time (the
        // shortest pause: a loaded machine only stretches pauses).
        const auto from = std::chrono::steady_clock::now();
        ASSERT_TRUE(page.wait_until(js::shown("#check-progress")));
        ASSERT_TRUE(
            eventually([&] { return calls_->gaps({"get_server_checks"}, from).size() >= 5; }));
        const auto gaps = calls_->gaps({"get_server_checks"}, from);
        EXPECT_LT(*std::min_element(gaps.begin(), gaps.end()), 800ms);

        // The chosen server answers fastest and moves to the top: it stays in view.
        ServerResults results;
        results[key_of(13)] = ServerResult{12, true, 2, 2, "Работает"};
        for (std::size_t i = 0; i < 5; ++i)
            results[key_of(i)] =
                ServerResult{100 + static_cast<std::int64_t>(i), true, 2, 2, "Работает"};
        tester_->merge(results);
        ASSERT_TRUE(
            page.wait_until("document.querySelector('#list .row') === "
                            "document.querySelector('#list .row.selected')"));
        EXPECT_EQ(page.eval(kSelectedInView), true);

        tester_->set_run(false);
        ASSERT_TRUE(page.wait_until("!" + js::shown("#check-progress")));
        EXPECT_EQ(page.eval(kSelectedInView), true);
    });
}

}  // namespace
}  // namespace orvantix::client_app::test
