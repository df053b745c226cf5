// Site permissions of a tab's site on the model engine, through the
// dispatcher: reading the engine's entries, setting and resetting, the
// argument's forms, and the refusal of a tab whose site changed since it was
// listed.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/cef/model/model_engine.hpp"
#include "plugins/browser/permissions/site_permissions.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace sp = site_permissions;
using platform::shell::InvokeOutcome;
using platform::shell::testing::RunningApp;

cef::RefPtr<cef::Value> engine_list(std::vector<std::array<int, 2>> rows, bool managed = false) {
    cef::Value::List list;
    for (const auto& [type, value] : rows) {
        cef::Value::Dictionary d;
        d["type"] = cef::Value::make_int(type);
        d["value"] = cef::Value::make_int(value);
        d["is_managed"] = cef::Value::make_bool(managed);
        list.push_back(cef::Value::make_dictionary(std::move(d)));
    }
    list.push_back(cef::Value::make_int(4));  // not a dictionary
    return cef::Value::make_list(std::move(list));
}

TEST(SitePermissionEntries, OnlyKnownTypesWithValuesOneToThreeAreReadWithTheirSettableValues) {
    using V = sp::SitePermissionValue;
    struct Case {
        int type;
        int value;
        std::optional<std::vector<V>> values;  // none: left out
        const char* key;
    };
    const std::vector<Case> cases = {
        {0, 1, std::nullopt, ""},
        {7, 1, std::nullopt, ""},
        {200, 1, std::nullopt, ""},
        {4, 0, std::nullopt, ""},
        {4, 4, std::nullopt, ""},
        {4, 5, std::nullopt, ""},
        {35, 1, std::vector<V>{V::Allow, V::Block, V::Ask}, "usbGuard"},
        {35, 3, std::vector<V>{V::Block, V::Ask}, "usbGuard"},
        {2, 3, std::vector<V>{V::Allow, V::Block, V::Ask}, "javascript"},
        {2, 2, std::vector<V>{V::Allow, V::Block}, "javascript"},
        {4, 3, std::vector<V>{V::Allow, V::Block, V::Ask}, "geolocation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("type {} value {}", c.type, c.value));
        const auto list = engine_list({{c.type, c.value}}, true);
        const auto entry = sp::read_entry(*list, 0);
        ASSERT_EQ(entry.has_value(), c.values.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->key, c.key);
        EXPECT_EQ(static_cast<int>(entry->value), c.value - 1);
        EXPECT_EQ(entry->values, *c.values);
        EXPECT_TRUE(entry->is_managed);
        EXPECT_FALSE(entry->is_default);
        EXPECT_FALSE(sp::read_entry(*list, 1));  // an integer, not a dictionary
        EXPECT_FALSE(sp::read_entry(*list, 2));  // past the end
    }
    EXPECT_EQ(sp::PERMISSION_KEYS.front().key, "geolocation");
    EXPECT_EQ(sp::PERMISSION_KEYS.back().key, "loopbackNetwork");
}

TEST(SitePermissionEntries, TheValueArgumentIsATextOrAOneKeyObjectWithNull) {
    using V = sp::SitePermissionValue;
    const std::string expected = "expected one of `allow`, `block`, `ask`";
    struct Case {
        Json value;
        std::optional<V> read;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"allow", V::Allow, ""},
        {"ask", V::Ask, ""},
        {Json{{"block", nullptr}}, V::Block, ""},
        {"deny", std::nullopt, "unknown variant `deny`, " + expected},
        {"Allow", std::nullopt, "unknown variant `Allow`, " + expected},
        {Json{{"deny", nullptr}}, std::nullopt, "unknown variant `deny`, " + expected},
        {7, std::nullopt, "invalid type: integer `7`, expected string or map"},
        {Json{{"allow", 1}}, std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {Json{{"allow", nullptr}, {"ask", nullptr}}, std::nullopt,
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto read = sp::read_value(c.value);
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.read);
        } else {
            EXPECT_EQ(read.error().to_string(), c.error);
        }
    }
}

class SitePermissionCommands : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events, {});
    }
    void TearDown() override { testing::finish_model_tab_core(m_app, *m_engine); }

    InvokeOutcome call(const std::string& command, Json args) {
        auto outcome = m_app->invoke(command, std::move(args));
        testing::settle_tab_work(*m_app);
        return outcome;
    }
    Json invoke(const std::string& command, Json args) { return call(command, std::move(args)).value; }
    // As the bridge calls: ready text passed on as it is.
    InvokeOutcome call_as_bridge(const std::string& command, Json args) {
        std::promise<InvokeOutcome> answered;
        auto answer = answered.get_future();
        m_app->app().invoke(
            {"main", command, std::move(args)},
            [&answered](InvokeOutcome outcome) { answered.set_value(std::move(outcome)); },
            platform::shell::ReplyForm::Text);
        // A guard against a lost answer, not a timing assumption.
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        testing::settle_tab_work(*m_app);
        return answer.get();
    }
    void open_tab(const std::string& id, const std::string& url, const std::string& profile = "p1") {
        ASSERT_EQ(invoke("create_browser_tab", testing::tab_args(id, url, {{"profileId", profile}})), Json(true));
    }
    Json set(const std::string& id, const std::string& key, Json value) {
        return invoke("set_site_permission", {{"id", id}, {"key", key}, {"value", std::move(value)}});
    }
    Json list(const std::string& id) { return invoke("list_site_permissions", {{"id", id}}); }
    std::vector<std::string> warnings() {
        std::vector<std::string> lines;
        for (const auto& r : m_app->logs().records()) {
            if (r.target == sp::log_target) lines.push_back(r.message);
        }
        return lines;
    }

    std::optional<RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
};

Json permission(const char* key, const char* value, Json values, bool is_default = false) {
    return {{"key", key},         {"value", value},      {"values", std::move(values)}, {"isDefault", is_default},
            {"isManaged", false}, {"isEmbargoed", false}};
}

TEST_F(SitePermissionCommands, SetListAndResetGoThroughTheTabsProfileAndAnswerTheEnginesWord) {
    open_tab("t1", "https://a.example/page?q=1");
    open_tab("t2", "https://a.example/other");
    open_tab("t3", "https://a.example/page", "p2");
    EXPECT_EQ(list("t1"), Json::array());
    EXPECT_EQ(set("t1", "geolocation", "allow"), Json(true));
    EXPECT_EQ(set("t1", "sensors", Json{{"ask", nullptr}}), Json(true));  // not offered, still passed on
    const Json listed = Json::array({permission("geolocation", "allow", {"allow", "block", "ask"}),
                                     permission("sensors", "ask", {"allow", "block", "ask"})});
    EXPECT_EQ(list("t1"), listed);
    EXPECT_EQ(list("t2"), listed);         // same profile, same site
    EXPECT_EQ(list("t3"), Json::array());  // another profile
    EXPECT_EQ(set("t1", "Geolocation", "block"), Json(false));
    m_engine->set_unappliable_content_types({9});
    EXPECT_EQ(set("t1", "mediastreamCamera", "allow"), Json(false));
    EXPECT_EQ(invoke("reset_site_permissions", {{"id", "t1"}}), Json(true));
    EXPECT_EQ(list("t2"), Json::array());
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"site_permissions::set: unknown permission key 'Geolocation'",
                                        "site_permissions::set: the engine cannot apply 'mediastreamCamera'"}));
    auto wrong = call("set_site_permission", {{"id", "t1"}, {"key", "geolocation"}, {"value", "deny"}});
    EXPECT_EQ(wrong.kind, InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(wrong.value, Json("invalid args `value` for command `set_site_permission`: unknown variant `deny`, "
                                "expected one of `allow`, `block`, `ask`"));
}

TEST_F(SitePermissionCommands, TheEnginesOrderIsKeptAndOddEntriesLeftOut) {
    open_tab("t1", "https://a.example/");
    m_app->on_main([&] {
        auto context = testing::test_tabs().tab_browser("t1")->host()->request_context();
        m_engine->inject_site_permission(context, "https://a.example/", 5, 2, false, true, false);
        m_engine->inject_site_permission(context, "https://a.example/", 200, 1, false, false, false);
        m_engine->inject_site_permission(context, "https://a.example/", 4, 9, false, false, false);
        m_engine->inject_site_permission(context, "https://a.example/", 4, 3, true, false, true);
    });
    Json notifications = permission("notifications", "block", {"allow", "block", "ask"});
    notifications["isManaged"] = true;
    Json geolocation = permission("geolocation", "ask", {"allow", "block", "ask"}, true);
    geolocation["isEmbargoed"] = true;
    EXPECT_EQ(list("t1"), Json::array({notifications, geolocation}));
}

TEST_F(SitePermissionCommands, TheBridgeGetsTheListingAsTheTextOfItsTree) {
    open_tab("t1", "https://a.example/");
    open_tab("odd", "about:blank");
    m_app->on_main([&] {
        auto context = testing::test_tabs().tab_browser("t1")->host()->request_context();
        m_engine->inject_site_permission(context, "https://a.example/", 35, 1, false, true, false);  // usbGuard
        m_engine->inject_site_permission(context, "https://a.example/", 200, 1, false, false, false);
        m_engine->inject_site_permission(context, "https://a.example/", 2, 2, true, false, true);  // javascript
        m_engine->inject_site_permission(context, "https://a.example/", 4, 3, false, false, false);
    });
    for (const char* id : {"t1", "odd", "missing"}) {
        SCOPED_TRACE(id);
        const Json tree = list(id);
        const auto text = call_as_bridge("list_site_permissions", {{"id", id}});
        ASSERT_EQ(text.kind, InvokeOutcome::Kind::Resolved);
        EXPECT_EQ(text.wire_text(), json::dump(tree));
    }
    EXPECT_EQ(list("t1").size(), 3u);
    // Written as text only: no tree was built for the bridge.
    const auto text = call_as_bridge("list_site_permissions", {{"id", "t1"}});
    EXPECT_TRUE(text.text.has_value());
    EXPECT_TRUE(text.value.is_null());
}

TEST_F(SitePermissionCommands, ATabThatMovedToAnotherSiteSinceItsListingIsRefused) {
    open_tab("t1", "https://a.example/");
    open_tab("never", "https://a.example/");
    EXPECT_EQ(list("t1"), Json::array());
    EXPECT_EQ(invoke("edit_browser_link", {{"id", "t1"}, {"newUrl", "https://b.example/"}}), Json(nullptr));
    EXPECT_EQ(set("t1", "mediastreamCamera", "allow"), Json(false));
    EXPECT_EQ(invoke("reset_site_permissions", {{"id", "t1"}}), Json(false));
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"site_permissions::set: tab 't1' shows another site than its last listing",
                                        "site_permissions::reset: tab 't1' shows another site than its last listing"}));
    // Another page of the listed site passes; a new listing makes the new site the one shown.
    EXPECT_EQ(set("never", "mediastreamCamera", "allow"), Json(true));
    EXPECT_EQ(list("t1"), Json::array());
    EXPECT_EQ(set("t1", "mediastreamCamera", "block"), Json(true));
    EXPECT_EQ(list("never"), Json::array({permission("mediastreamCamera", "allow", {"allow", "block", "ask"})}));
    // A tab that goes forgets its listing: a new tab of that id is not held to it.
    EXPECT_EQ(invoke("close_browser_tab", {{"id", "t1"}}).is_object(), true);
    open_tab("t1", "https://c.example/");
    EXPECT_EQ(set("t1", "geolocation", "allow"), Json(true));
}

TEST_F(SitePermissionCommands, NoTabOrNoWebSiteAnswersEmptyAndFalse) {
    EXPECT_EQ(list("missing"), Json::array());
    EXPECT_EQ(set("missing", "geolocation", "allow"), Json(false));
    EXPECT_EQ(invoke("reset_site_permissions", {{"id", "missing"}}), Json(false));
    for (const char* url : {"about:blank", "data:text/plain,hi", "file:///tmp/x.html"}) {
        SCOPED_TRACE(url);
        open_tab("odd", url);
        EXPECT_EQ(list("odd"), Json::array());
        EXPECT_EQ(invoke("close_browser_tab", {{"id", "odd"}}).is_object(), true);
    }
    open_tab("t1", "https://a.example/");
    m_engine->fail(cef::model::Fault::site_permissions);
    EXPECT_EQ(list("t1"), Json::array());
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "site_permissions::list: get_site_permissions returned None for 'https://a.example/'"});
}

TEST_F(SitePermissionCommands, MalformedArgumentsAreRefusedNamingTheKeyAndTheCommand) {
    open_tab("t1", "https://a.example/");
    const std::string variants = "expected one of `allow`, `block`, `ask`";
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"list_site_permissions", Json::object(),
         "invalid args `id` for command `list_site_permissions`: command list_site_permissions missing required key id"},
        {"list_site_permissions",
         {{"id", 7}},
         "invalid args `id` for command `list_site_permissions`: invalid type: integer `7`, expected a string"},
        {"reset_site_permissions",
         {{"id", nullptr}},
         "invalid args `id` for command `reset_site_permissions`: invalid type: null, expected a string"},
        {"set_site_permission",
         {{"id", "t1"}, {"value", "allow"}},
         "invalid args `key` for command `set_site_permission`: command set_site_permission missing required key key"},
        {"set_site_permission",
         {{"id", "t1"}, {"key", true}, {"value", "allow"}},
         "invalid args `key` for command `set_site_permission`: invalid type: boolean `true`, expected a string"},
        {"set_site_permission",
         {{"id", "t1"}, {"key", "geolocation"}},
         "invalid args `value` for command `set_site_permission`: command set_site_permission missing required key value"},
        {"set_site_permission",
         {{"id", "t1"}, {"key", "geolocation"}, {"value", nullptr}},
         "invalid args `value` for command `set_site_permission`: invalid type: null, expected string or map"},
        {"set_site_permission",
         {{"id", "t1"}, {"key", "geolocation"}, {"value", ""}},
         "invalid args `value` for command `set_site_permission`: unknown variant ``, " + variants},
        {"set_site_permission",
         {{"id", "t1"}, {"key", "geolocation"}, {"value", Json::array({"allow"})}},
         "invalid args `value` for command `set_site_permission`: invalid type: sequence, expected string or map"},
        {"set_site_permission",
         {{"id", "t1"}, {"key", "geolocation"}, {"value", Json{{"Block", nullptr}}}},
         "invalid args `value` for command `set_site_permission`: unknown variant `Block`, " + variants},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto outcome = call(c.command, c.args);
        EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Rejected);
        EXPECT_EQ(outcome.value, Json(c.error));
    }
    // Well-formed but unknown keys answer false with the warning; nothing was set.
    for (const char* key : {"", "Geolocation", "geolocation ", "camera", "ads\u00e9"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(set("t1", key, "allow"), Json(false));
        EXPECT_EQ(warnings().back(), fmt::format("site_permissions::set: unknown permission key '{}'", key));
    }
    EXPECT_EQ(list("t1"), Json::array());
}

// The engine shut down under a tab: the record stays behind, so the end skips
// the clean-registry checks.
class SitePermissionRefusedPosts : public SitePermissionCommands {
protected:
    void TearDown() override {
        testing::test_tabs().clear();
        testing::end_tab_core(m_app, *m_engine);
    }
};

TEST_F(SitePermissionRefusedPosts, EveryCommandAnswersEmptyOrFalse) {
    open_tab("t1", "https://a.example/");
    EXPECT_EQ(set("t1", "geolocation", "allow"), Json(true));
    m_engine->shutdown();
    EXPECT_EQ(list("t1"), Json::array());
    EXPECT_EQ(set("t1", "geolocation", "block"), Json(false));
    EXPECT_EQ(invoke("reset_site_permissions", {{"id", "t1"}}), Json(false));
}

}  // namespace
}  // namespace bc::plugins::browser
