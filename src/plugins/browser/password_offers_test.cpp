// Saved passwords in the pages, on the model engine through a tab's real
// client: what a login leaving a page offers, what the person's answer keeps
// (through the dispatcher, the observer's events following), and the picker
// and fill of a focused user-name field with every refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cef/model/model_engine.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/password_manager/offers.hpp"
#include "plugins/browser/password_manager/password_manager.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace pm = password_manager;
namespace offers = password_manager::offers;
using testing::tab_args;

TEST(PasswordOfferDecision, EachCaseOffersWhatABrowserWould) {
    using K = offers::OfferKind;
    struct Case {
        const char* name;
        std::optional<std::string> saved;
        std::string password;
        bool never;
        std::optional<K> offer;
    };
    const std::vector<Case> cases = {
        {"nothing saved", std::nullopt, "pw", false, K::Save},
        {"nothing saved, never for the site", std::nullopt, "pw", true, std::nullopt},
        {"the same password saved", "pw", "pw", false, std::nullopt},
        {"another password saved", "old", "pw", false, K::Update},
        // A saved login is the person's own: its change is offered even
        // where new ones are not.
        {"another password saved, never for the site", "old", "pw", true, K::Update},
        {"an empty password", std::nullopt, "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offers::decide(c.saved, c.password, c.never), c.offer);
    }
}

const std::vector<std::string> k_events = {"browser-password-offer-event", "browser-password-picker-event",
                                           "password-added-event", "password-changed-event"};

class PasswordOffers : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options_with_passwords(), m_events, k_events);
        m_app->on_main([this] { services::installed()->passwords->init_observer(m_app->app()); });
        open_tab("a", "https://a.test/login");
    }
    void TearDown() override { testing::finish_model_tab_core(m_app, *m_engine); }

    std::int32_t open_tab(const std::string& id, const std::string& url) {
        EXPECT_EQ(m_app->invoke("create_browser_tab", tab_args(id, url)).value, Json(true));
        testing::settle_tab_work(*m_app);
        m_browser = m_engine->browser_ids().back();
        return m_browser;
    }
    bool submit(std::string user, std::string password) {
        const bool taken = m_app->on_main([&] { return m_engine->submit_login(m_browser, user, password); });
        testing::settle_tab_work(*m_app);
        return taken;
    }
    Json invoke(const std::string& command, Json args) {
        auto outcome = m_app->invoke(command, std::move(args));
        testing::settle_tab_work(*m_app);
        return outcome.value;
    }
    Json answer(const std::string& offer, const std::string& choice, const std::string& tab = "a") {
        return invoke("answer_password_offer", {{"id", tab}, {"offerId", offer}, {"answer", choice}});
    }
    // The events in order, each as "<name> <payload>" with the payload's
    // telling parts only.
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const auto& line : m_events.take()) {
            const auto space = line.find(' ');
            const std::string name = line.substr(0, space);
            const auto p = Json::parse(line.substr(space + 1));
            if (name == "browser-password-offer-event") {
                m_offer = p.value("offerId", "");
                out.push_back(fmt::format("offer {} {} {} {}", p.value("open", false) ? "open" : "closed",
                                          p.value("kind", ""), p.value("origin", ""), p.value("username", "")));
            } else if (name == "browser-password-picker-event") {
                m_form = p.value("formId", "");
                std::string names;
                for (const auto& n : p["usernames"]) names += (names.empty() ? "" : ",") + n.get<std::string>();
                out.push_back(fmt::format("picker {} {} {}", p.value("open", false) ? "open" : "closed",
                                          p["field"].dump(), names));
            } else {
                out.push_back(fmt::format("{} {} {}", name, p.value("username", ""), p.value("password", "")));
            }
        }
        return out;
    }
    std::vector<std::string> saved() {
        std::vector<std::string> out;
        for (const auto& e : m_engine->passwords()) out.push_back(e->url() + " " + e->username() + " " + e->password());
        return out;
    }

    std::optional<platform::shell::testing::RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabEventRecorder m_events;
    std::int32_t m_browser = 0;
    std::string m_offer, m_form;
};

TEST_F(PasswordOffers, NothingIsKeptBeforeTheAnswerAndSaveGoesThroughTheWindowsRoad) {
    ASSERT_TRUE(submit("me@a.test", "pw-1"));
    EXPECT_EQ(seen(), std::vector<std::string>{"offer open save https://a.test me@a.test"});
    EXPECT_EQ(saved(), std::vector<std::string>{});
    // The same login again while its offer waits: still one offer.
    ASSERT_TRUE(submit("me@a.test", "pw-1"));
    EXPECT_EQ(seen(), std::vector<std::string>{});

    const std::string first = m_offer;
    EXPECT_EQ(answer(first, "save"), Json(true));
    EXPECT_EQ(seen(), (std::vector<std::string>{"offer closed save https://a.test me@a.test",
                                                "password-added-event me@a.test pw-1"}));
    EXPECT_EQ(saved(), std::vector<std::string>{"https://a.test me@a.test pw-1"});
    // Answered once; an offer never shown is no offer.
    EXPECT_EQ(answer(first, "save"), Json(false));
    EXPECT_EQ(answer("999", "save"), Json(false));

    // The same password saved: nothing. Another: the update, keeping the entry's URL.
    ASSERT_TRUE(submit("me@a.test", "pw-1"));
    EXPECT_EQ(seen(), std::vector<std::string>{});
    ASSERT_TRUE(submit("me@a.test", "pw-2"));
    EXPECT_EQ(seen(), std::vector<std::string>{"offer open update https://a.test me@a.test"});
    EXPECT_EQ(answer(m_offer, "save"), Json(true));
    EXPECT_EQ(seen(), (std::vector<std::string>{"offer closed update https://a.test me@a.test",
                                                "password-changed-event me@a.test pw-2"}));
    EXPECT_EQ(saved(), std::vector<std::string>{"https://a.test me@a.test pw-2"});
    // A bad answer is the argument error, and the offer stays.
    ASSERT_TRUE(submit("other", "pw-3"));
    (void)seen();
    auto bad = m_app->invoke("answer_password_offer", Json{{"id", "a"}, {"offerId", m_offer}, {"answer", "Save"}});
    EXPECT_EQ(bad.kind, platform::shell::InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(answer(m_offer, "notNow"), Json(true));
    EXPECT_EQ(seen(), std::vector<std::string>{"offer closed save https://a.test other"});
    EXPECT_EQ(saved(), std::vector<std::string>{"https://a.test me@a.test pw-2"});
}

// An offer is shown in the application of its tab's record: while that
// application is gone nothing is sent, though the process's handle still
// names this one; the offer made meanwhile is closed there once it is back.
TEST_F(PasswordOffers, AnOfferIsShownOnlyInTheApplicationOfItsTabsRecord) {
    testing::give_installed_record_a_gone_application();
    ASSERT_TRUE(submit("me", "pw-1"));
    EXPECT_EQ(seen(), std::vector<std::string>{});
    services::installed()->application->set(m_app->app());
    ASSERT_TRUE(submit("other", "pw-2"));
    EXPECT_EQ(seen(), (std::vector<std::string>{"offer closed save https://a.test me",
                                                "offer open save https://a.test other"}));
    EXPECT_EQ(saved(), std::vector<std::string>{});
}

TEST_F(PasswordOffers, NeverIsKeptForTheSiteAndOnlyForIt) {
    ASSERT_TRUE(submit("me", "pw-1"));
    (void)seen();
    EXPECT_EQ(answer(m_offer, "never"), Json(true));
    EXPECT_EQ(seen(), std::vector<std::string>{"offer closed save https://a.test me"});
    ASSERT_TRUE(submit("me", "pw-1"));
    ASSERT_TRUE(submit("someone", "pw-9"));
    EXPECT_EQ(seen(), std::vector<std::string>{});
    EXPECT_EQ(saved(), std::vector<std::string>{});

    // Another origin (another port is another site) is offered as before.
    open_tab("b", "http://127.0.0.1:8123/in");
    ASSERT_TRUE(submit("me", "pw-1"));
    EXPECT_EQ(seen(), std::vector<std::string>{"offer open save http://127.0.0.1:8123 me"});
}

TEST_F(PasswordOffers, PagesLoginsAreNotKeptForAreNotWatched) {
    // Plain http off the loopback, and what is no web page, are not watched;
    // the engine checks the fields as it checks a page's report.
    struct Case {
        const char* url;
        std::string user, password;
    };
    const std::vector<Case> cases = {
        {"http://a.test/login", "me", "pw"},
        {"http://127.0.0.1.a.test/login", "me", "pw"},
        {"https://a.test/login", "me", ""},
        {"https://a.test/login", std::string("m\0e", 3), "pw"},
        {"https://a.test/login", "me", std::string(1025, 'x')},
        {"https://a.test/login", std::string(1025, 'u'), "pw"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        open_tab("t" + std::to_string(n++), c.url);
        EXPECT_FALSE(submit(c.user, c.password));
    }
    EXPECT_EQ(seen(), std::vector<std::string>{});
}

TEST_F(PasswordOffers, TheChosenLoginIsFilledOnlyIntoTheFormThePickerWasShownFor) {
    for (const auto& [user, pw] : {std::pair{"ann", "pw-ann"}, {"bob", "pw-bob"}}) {
        ASSERT_EQ(invoke("add_password_entry",
                         {{"url", "https://a.test/login"}, {"username", user}, {"password", pw}, {"note", ""}})
                      .value("accepted", false),
                  true);
    }
    ASSERT_EQ(invoke("add_password_entry",
                     {{"url", "https://other.test/"}, {"username", "eve"}, {"password", "pw-eve"}, {"note", ""}})
                  .value("accepted", false),
              true);
    (void)seen();
    auto fill = [&](const std::string& form, const std::string& user) {
        return invoke("fill_saved_password", {{"id", "a"}, {"formId", form}, {"username", user}});
    };
    auto focus = [&](std::int64_t form) {
        const bool ok = m_app->on_main([&] { return m_engine->focus_login_field(m_browser, form, {40, 60, 200, 24}); });
        testing::settle_tab_work(*m_app);
        return ok;
    };
    ASSERT_TRUE(m_app->on_main([&] { return m_engine->show_login_form(m_browser, 7); }));
    // No choice, no fill.
    EXPECT_EQ(fill("7", "ann"), Json(false));
    ASSERT_TRUE(focus(7));
    // Only this site's user names, and no password, go to the front end.
    EXPECT_EQ(seen(), std::vector<std::string>{R"(picker open {"x":40,"y":60,"width":200,"height":24} ann,bob)"});
    EXPECT_EQ(fill("8", "ann"), Json(false));  // not the form the picker is under
    EXPECT_EQ(fill("7", "bob"), Json(true));
    EXPECT_EQ(seen(), std::vector<std::string>{R"(picker closed {"x":0,"y":0,"width":0,"height":0} )"});
    EXPECT_EQ(m_engine->login_fills(m_browser),
              (std::vector<cef::model::ModelEngine::LoginFillRecord>{{7, "bob", "pw-bob"}}));

    // Each refusal leaves the fields as they were.
    struct Case {
        const char* name;
        std::function<void()> page;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"a user name not saved for the site", [] {}, "eve"},
        {"the action moved to another origin",
         [&] { m_engine->set_login_form_action(m_browser, 7, "https://evil.test/steal"); }, "ann"},
        {"the fields hidden", [&] { m_engine->show_login_form(m_browser, 7, "", false); }, "ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_app->on_main([&] { m_engine->show_login_form(m_browser, 7); });
        ASSERT_TRUE(focus(7));
        m_app->on_main([&] { c.page(); });
        EXPECT_EQ(fill("7", c.user), Json(false));
        EXPECT_EQ(m_engine->login_fills(m_browser).size(), 1u);
    }
    // A picker goes with its page.
    ASSERT_TRUE(focus(7));
    (void)seen();
    m_app->on_main([] { testing::test_tabs().tab_browser("a")->main_frame()->load_url("https://a.test/next"); });
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(seen(), std::vector<std::string>{R"(picker closed {"x":0,"y":0,"width":0,"height":0} )"});
    EXPECT_EQ(fill("7", "ann"), Json(false));
    // A site without saved logins shows no picker.
    open_tab("b", "https://none.test/");
    (void)seen();
    ASSERT_TRUE(m_app->on_main([&] { return m_engine->show_login_form(m_browser, 1); }));
    ASSERT_TRUE(focus(1));
    EXPECT_EQ(seen(), std::vector<std::string>{});
}

TEST_F(PasswordOffers, AClosedTabEndsItsOffer) {
    ASSERT_TRUE(submit("me", "pw-1"));
    (void)seen();
    const std::string offer = m_offer;
    EXPECT_TRUE(invoke("close_browser_tab", {{"id", "a"}}).is_object());
    EXPECT_EQ(seen(), std::vector<std::string>{"offer closed save https://a.test me"});
    EXPECT_EQ(answer(offer, "save"), Json(false));
    EXPECT_EQ(saved(), std::vector<std::string>{});
}

}  // namespace
}  // namespace bc::plugins::browser
