// Site permissions on Debian's Chromium through the real dispatcher: the full
// listing of a site, a setting shared by the site's tabs of one profile and
// read back by the page's navigator.permissions, the types the engine cannot
// apply, reset, and a tab that moved to another port since its listing.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/cef/contract/page_server.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/permissions/site_permissions.hpp"

namespace bc::plugins::browser {
namespace {

namespace chromium = platform::cef::chromium;
namespace contract = platform::cef::contract;
using paths::testing::ScopedVariable;
using paths::testing::TempFolder;

// Sets, lists and resets site permissions through application commands and compares them with what
// the page itself reports. Each page load sends the page's reading to a page server as a hit, so a
// test sees both the stored setting and its effect. Two servers stand for two sites that serve the
// same path. The commands work on the site a tab last listed, so the tests list a tab before they
// set or reset through it.
constexpr auto kPermissionWait = std::chrono::seconds(60);

class SitePermissionsOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        m_variables = testing::private_folders(m_folder.path());
        // Both servers run at once and therefore on different ports; the second gives a tab
        // another site to move to.
        for (auto* pages : {&m_pages, &m_other}) {
            auto server = contract::PageServer::start();
            ASSERT_TRUE(server) << server.error().to_string();
            *pages = std::move(*server);
        }
        m_engine = testing::start_chromium_tab_app(m_app, m_events, {"address-change-event"});
    }
    void TearDown() override {
        if (!m_engine) return;
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, kPermissionWait);
        m_pages->stop();
        m_other->stop();
    }

    // Only the outcome's value is kept, so a test compares the answer and does not see how the
    // call ended.
    Json invoke(const std::string& command, Json args) { return m_app->invoke(command, std::move(args)).value; }
    std::string page(const contract::PageServer& server) const {
        return server.url("/permissions", {{"names", "geolocation,notifications"}});
    }
    // What the page's navigator.permissions reads once `act` loads it.
    template <class Act>
    Json page_reads(contract::PageServer& server, Act act) {
        // Hits are cleared before the load starts: a report left from an earlier load would
        // otherwise be returned at once as the new reading.
        server.clear_hits();
        act();
        const auto hit = server.wait_for_hit("permissions", kPermissionWait);
        // A timeout becomes a plain string, so the caller's comparison fails and prints it. The
        // parse below does not throw either: malformed text gives a discarded value that equals no
        // expected reading.
        if (!hit) return "no hit";
        return Json::parse(hit->value, nullptr, false);
    }
    Json open(const std::string& id, const std::string& profile, contract::PageServer& server) {
        return page_reads(server, [&] {
            Json args = {{"id", id},
                         {"url", page(server)},
                         {"profileId", profile},
                         {"rect", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}},
                         {"scrollPos", {{"x", 0}, {"y", 0}}}};
            // A failed assertion here leaves only the lambda; page_reads still goes on to wait for
            // the hit.
            ASSERT_EQ(invoke("create_browser_tab", args), Json(true));
        });
    }
    Json reload(const std::string& id, contract::PageServer& server) {
        return page_reads(server, [&] { ASSERT_EQ(invoke("reload_page", {{"id", id}}), Json(nullptr)); });
    }
    Json set(const std::string& id, const std::string& key, const char* value) {
        return invoke("set_site_permission", {{"id", id}, {"key", key}, {"value", value}});
    }
    Json list(const std::string& id) { return invoke("list_site_permissions", {{"id", id}}); }
    // "value default|set" of `key` in a listing.
    static std::string entry(const Json& listing, const std::string& key) {
        for (const auto& e : listing) {
            if (e.value("key", "") == key) {
                // An entry with value "allow" and isDefault false gives "allow set"; an untouched
                // one gives "ask default".
                return e["value"].get<std::string>() + (e["isDefault"].get<bool>() ? " default" : " set");
            }
        }
        return "missing";
    }
    // The page's own report can reach its server before the engine has taken
    // in the commit that shows its address; the tab's site is read from there.
    bool address_shown(const std::string& id, const std::string& url) {
        // The address is cut before "/permissions" and the needle has no closing quote, so it
        // matches on the server's origin whatever path and query follow.
        const auto needle = fmt::format(R"("id":"{}","new_url":"{})", id, url.substr(0, url.find("/permissions")));
        const auto until = std::chrono::steady_clock::now() + kPermissionWait;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& e : m_events.seen()) {
                if (e.starts_with("address-change-event") && e.find(needle) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> lines;
        for (const auto& r : m_app->logs().records()) {
            // Filtering by target lets the tests compare the whole list, in order, without the
            // application's other log lines.
            if (r.target == site_permissions::log_target) lines.push_back(r.message);
        }
        return lines;
    }

    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::unique_ptr<contract::PageServer> m_pages;
    std::unique_ptr<contract::PageServer> m_other;
    std::optional<platform::shell::testing::RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
};

// The page and the listing use different words for one state: "prompt" here is "ask" in a listing,
// "granted" is "allow" and "denied" is "block".
const Json k_both_prompt = {{"geolocation", "prompt"}, {"notifications", "prompt"}};

TEST_F(SitePermissionsOnChromiumTest, ASettingIsListedForTheSitesTabsOfItsProfileAndReadByThePageUntilReset) {
    // All three tabs show the same site; t1 and t2 share a profile, while t3 shows that a setting
    // stays within its own.
    EXPECT_EQ(open("t1", "p1", *m_pages), k_both_prompt);
    EXPECT_EQ(open("t2", "p1", *m_pages), k_both_prompt);
    EXPECT_EQ(open("t3", "p2", *m_pages), k_both_prompt);
    // Kept as the baseline: it tells below which keys the engine can apply, and the listing after
    // the reset must equal it.
    const Json fresh = list("t1");
    ASSERT_EQ(fresh.size(), 24u) << fresh.dump();
    for (const auto& e : fresh) EXPECT_TRUE(e["isDefault"].get<bool>()) << e.dump();
    EXPECT_EQ(entry(fresh, "geolocation"), "ask default");
    EXPECT_EQ(fresh.front()["key"], "geolocation");

    EXPECT_EQ(set("t1", "geolocation", "allow"), Json(true));
    EXPECT_EQ(set("t1", "notifications", "block"), Json(true));
    std::vector<std::string> refused;
    for (const auto& row : site_permissions::PERMISSION_KEYS) {
        // Keys present in the listing are skipped, so this loop changes no setting; the rest must
        // each answer false and log one warning, in table order.
        if (entry(fresh, std::string(row.key)) != "missing") continue;
        SCOPED_TRACE(row.key);
        EXPECT_EQ(set("t1", std::string(row.key), "block"), Json(false));
        refused.push_back(fmt::format("site_permissions::set: the engine cannot apply '{}'", row.key));
    }
    EXPECT_EQ(refused.size(), 14u);
    // Equality of the whole list also shows that the two accepted settings above logged no warning
    // under this target.
    EXPECT_EQ(warnings(), refused);

    const Json shared = list("t2");
    EXPECT_EQ(entry(shared, "geolocation"), "allow set");
    EXPECT_EQ(entry(shared, "notifications"), "block set");
    EXPECT_EQ(entry(shared, "mediastreamCamera"), "ask default");
    EXPECT_EQ(entry(list("t3"), "geolocation"), "ask default");  // another profile
    const Json applied = {{"geolocation", "granted"}, {"notifications", "denied"}};
    // The settings were made through t1, so t2's page reading them after a reload shows that they
    // reach the engine for the whole profile and not just one tab.
    EXPECT_EQ(reload("t2", *m_pages), applied);
    EXPECT_EQ(reload("t3", *m_pages), k_both_prompt);

    // Reset through t2 and checked through t1, the opposite direction to the settings; the full
    // comparison covers isDefault as well as the values.
    EXPECT_EQ(invoke("reset_site_permissions", {{"id", "t2"}}), Json(true));
    EXPECT_EQ(list("t1"), fresh);
    EXPECT_EQ(reload("t1", *m_pages), k_both_prompt);
}

TEST_F(SitePermissionsOnChromiumTest, ATabThatMovedToAnotherPortSinceItsListingIsRefusedUntilListedAgain) {
    EXPECT_EQ(open("t1", "p1", *m_pages), k_both_prompt);
    EXPECT_EQ(open("t2", "p1", *m_pages), k_both_prompt);
    // This listing ties t1 to the first port; the refusals below come from comparing the tab's
    // current site with it.
    ASSERT_EQ(list("t1").size(), 24u);
    // The hit is awaited on the second server, since that is where the page reports once the link
    // has changed.
    EXPECT_EQ(page_reads(
                  *m_other,
                  [&] {
                      ASSERT_EQ(invoke("edit_browser_link", {{"id", "t1"}, {"newUrl", page(*m_other)}}), Json(nullptr));
                  }),
              k_both_prompt);
    // Without this wait the tab could still show its old address, which agrees with the listing,
    // and the setting below could be accepted.
    ASSERT_TRUE(address_shown("t1", page(*m_other))) << fmt::format("{}", fmt::join(m_events.seen(), "\n"));
    EXPECT_EQ(set("t1", "geolocation", "allow"), Json(false));
    EXPECT_EQ(invoke("reset_site_permissions", {{"id", "t1"}}), Json(false));
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"site_permissions::set: tab 't1' shows another site than its last listing",
                                        "site_permissions::reset: tab 't1' shows another site than its last listing"}));
    // The page still reads "prompt", so the refused setting did not reach the engine under the new
    // site either.
    EXPECT_EQ(reload("t1", *m_other), k_both_prompt);
    // Listed again, the other port is the site shown; the first port is untouched.
    EXPECT_EQ(entry(list("t1"), "geolocation"), "ask default");
    EXPECT_EQ(set("t1", "geolocation", "allow"), Json(true));
    // Only geolocation was allowed, so notifications must still read "prompt".
    EXPECT_EQ(reload("t1", *m_other), (Json{{"geolocation", "granted"}, {"notifications", "prompt"}}));
    // t2 has the same profile but stayed on the first port, so its defaults show that the port is
    // part of what separates two sites.
    EXPECT_EQ(entry(list("t2"), "geolocation"), "ask default");
    EXPECT_EQ(reload("t2", *m_pages), k_both_prompt);
}

}  // namespace
}  // namespace bc::plugins::browser
