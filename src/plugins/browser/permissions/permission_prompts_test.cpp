// The person is asked for a page's permissions: prompts raised through a
// tab's real client on the model engine, shown one per tab over the front
// end's events, answered through the dispatcher, timed out on the
// application's clock, dropped with their page or tab, and bounded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "plugins/browser/permissions/permission_prompts.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
using namespace std::chrono_literals;
using testing::tab_args;

// Spelled out again because the sender's constant is private to its source file; the two must stay
// equal, or the recorder listens for an event that is not sent.
constexpr std::string_view k_event = "browser-permission-prompt-event";

// Runs one tab "a" on the model engine. ask plays the page, answer plays the front end through the
// command, and shown reads the events the front end would have got.
class PermissionPromptsTest : public ::testing::Test {
protected:
    // The timeout variable is cleared first, so a value inherited from the shell cannot shorten
    // the prompts. The tab's work has to settle before its browser id can be read.
    void SetUp() override {
        ::unsetenv("CEF_PERMISSION_PROMPT_TIMEOUT_MS");
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events, {std::string(k_event)});
        EXPECT_EQ(m_app->invoke("create_browser_tab", tab_args("a", "https://a.test/x")).value, Json(true));
        testing::settle_tab_work(*m_app);
        m_browser = m_engine->browser_ids().back();
    }
    // Clears the variable again so that the 2000 ms set by the timeout test does not reach the
    // next one.
    void TearDown() override {
        ::unsetenv("CEF_PERMISSION_PROMPT_TIMEOUT_MS");
        testing::finish_model_tab_core(m_app, *m_engine);
    }

    // The page asks; the prompt's id.
    std::uint64_t ask(std::uint32_t bits, std::string origin = "https://a.test") {
        auto outcome = m_app->on_main([&] { return m_engine->show_permission_prompt(m_browser, origin, bits); });
        // handled is also true for a prompt refused by a full queue, because raise answers that
        // one itself. The flood test can therefore use this helper for all its requests.
        EXPECT_TRUE(outcome && outcome->handled);
        return outcome ? outcome->prompt_id : 0;
    }
    // The id travels as decimal text, as in the event, and the command's value is the plain true
    // or false of the answer.
    Json answer(std::uint64_t prompt, std::string_view choice, std::string tab = "a") {
        return m_app
            ->invoke("answer_permission_prompt",
                     Json{{"id", tab}, {"promptId", std::to_string(prompt)}, {"answer", std::string(choice)}})
            .value;
    }
    // The timers fire on a thread of their own once the clock moved: waits
    // for `prompt`'s answer a little while.
    std::optional<cef::PermissionResult> result_soon(std::uint64_t prompt) {
        // Polls up to 500 times with 2 ms between, so a missing answer costs about a second and
        // then comes back as nullopt instead of hanging the test.
        for (int i = 0; i < 500 && !result(prompt); ++i) {
            std::this_thread::sleep_for(2ms);
            m_app->settle();
        }
        return result(prompt);
    }
    // Gives nullopt both for a prompt still open and for one that ended without an answer; tests
    // tell these apart by the events.
    std::optional<cef::PermissionResult> result(std::uint64_t prompt) {
        auto outcome = m_engine->permission_outcome(prompt);
        return outcome ? outcome->result : std::nullopt;
    }
    // "open <id> <permissions>" or "closed <id>" per event, in order.
    std::vector<std::string> shown() {
        // Taking the lines empties the recorder, so each call reports what happened since the call
        // before. Some tests call it just to discard the opening events.
        std::vector<std::string> out;
        for (const auto& line : m_events.take()) {
            // A recorded line is the event name, one separator and the JSON payload, hence the
            // name's size plus one.
            const auto payload = Json::parse(line.substr(k_event.size() + 1));
            const std::string id = payload.value("promptId", "");
            if (!payload.value("open", false)) {
                out.push_back("closed " + id);
                continue;
            }
            std::string keys;
            for (const auto& k : payload["permissions"]) keys += (keys.empty() ? "" : ",") + k.get<std::string>();
            // The origin printed is the one inside the presentation, so the formatted form is
            // checked along with the keys.
            out.push_back(fmt::format("open {} {} {}", id, keys, payload["presentation"].value("origin", "")));
        }
        return out;
    }
    static std::string id(std::uint64_t prompt) { return std::to_string(prompt); }

    std::optional<platform::shell::testing::RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabEventRecorder m_events;
    std::int32_t m_browser = 0;
};

TEST_F(PermissionPromptsTest, OnePromptPerTabShowsAtATimeAndOnlyTheOneShownCanBeAnswered) {
    const auto geo = ask(cef::kPermissionRequestGeolocation);
    const auto media = ask(cef::kPermissionRequestCameraStream | cef::kPermissionRequestMicStream);
    const auto note = ask(cef::kPermissionRequestNotifications);
    // Three requests give one event: the second and third are queued without being announced.
    EXPECT_EQ(shown(), (std::vector<std::string>{"open " + id(geo) + " geolocation https://a.test"}));
    // The person saw only the first.
    EXPECT_EQ(answer(media, "allow"), Json(false));
    EXPECT_EQ(result(media), std::nullopt);
    struct Case {
        std::uint64_t prompt;
        std::string_view choice;
        cef::PermissionResult result;
        std::string next;
    };
    // Each case answers the prompt now in front and names the one that must come up after it; the
    // last has none behind it. The order of the rows therefore matters.
    const std::vector<Case> cases = {
        {geo, "allow", cef::PermissionResult::accept,
         "open " + id(media) + " mediastreamCamera,mediastreamMic https://a.test"},
        {media, "block", cef::PermissionResult::deny, "open " + id(note) + " notifications https://a.test"},
        {note, "dismiss", cef::PermissionResult::dismiss, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.choice));
        EXPECT_EQ(answer(c.prompt, c.choice), Json(true));
        EXPECT_EQ(result(c.prompt), c.result);
        // The closing event comes before the next opening, so a front end that shows one prompt
        // per tab is not told of two at a time.
        std::vector<std::string> expected{"closed " + id(c.prompt)};
        if (!c.next.empty()) expected.push_back(c.next);
        EXPECT_EQ(shown(), expected);
        // Answered once.
        EXPECT_EQ(answer(c.prompt, "block"), Json(false));
        EXPECT_EQ(result(c.prompt), c.result);
    }
    // The person's Block is kept for the site (the engine keeps an Allow).
    const auto listed = m_app->invoke("list_site_permissions", Json{{"id", "a"}}).value;
    std::vector<std::string> blocked;
    for (const auto& e : listed) {
        // Defaults are left out, so only stored values count. The single blocked prompt asked for
        // camera and microphone and must give two entries, while the dismissed notifications
        // prompt leaves none.
        if (e.value("value", "") == "block" && !e.value("isDefault", true)) blocked.push_back(e.value("key", ""));
    }
    EXPECT_EQ(blocked, (std::vector<std::string>{"mediastreamCamera", "mediastreamMic"}));
}

// A prompt is shown in the application of its tab's registry: while that
// application is gone the engine answers itself and nothing is sent, though
// the process's handle still names this one.
TEST_F(PermissionPromptsTest, APromptIsShownOnlyInTheApplicationOfItsTabsRegistry) {
    testing::give_installed_record_a_gone_application();
    const auto refused = m_app->on_main([&] {
        return m_engine->show_permission_prompt(m_browser, "https://a.test", cef::kPermissionRequestGeolocation);
    });
    ASSERT_TRUE(refused);
    // raise returned false before queueing anything, which leaves the answer to the engine.
    EXPECT_FALSE(refused->handled);
    EXPECT_EQ(shown(), std::vector<std::string>{});
    // raise reads the application slot on each call, so filling it again is enough and the prompts
    // object need not be made anew.
    services::installed()->application->set(m_app->app());
    const auto geo = ask(cef::kPermissionRequestGeolocation);
    EXPECT_EQ(shown(), (std::vector<std::string>{"open " + id(geo) + " geolocation https://a.test"}));
    EXPECT_EQ(answer(geo, "dismiss"), Json(true));
    EXPECT_EQ(shown(), (std::vector<std::string>{"closed " + id(geo)}));
}

TEST_F(PermissionPromptsTest, AnUnansweredPromptClosesAtTheTimeoutAsTheEnginesOwnWould) {
    ::setenv("CEF_PERMISSION_PROMPT_TIMEOUT_MS", "2000", 1);
    // The variable has to be set before this, as the timeout is read when a prompt is shown.
    const auto first = ask(cef::kPermissionRequestGeolocation);
    const auto second = ask(cef::kPermissionRequestClipboard);
    (void)shown();
    m_app->advance(1999ms);
    // One millisecond short of the 2000 ms, the prompt must still be open; the next step reaches
    // the limit exactly.
    EXPECT_EQ(result(first), std::nullopt);
    m_app->advance(1ms);
    EXPECT_EQ(result_soon(first), cef::PermissionResult::dismiss);
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(shown(), (std::vector<std::string>{"closed " + id(first),
                                                 "open " + id(second) + " clipboardReadWrite https://a.test"}));
    // The next one has a whole timeout of its own.
    m_app->advance(1999ms);
    // The clock stands at 3999 ms. The second prompt was asked at 0 but shown at 2000, so it runs
    // until 4000; counted from the asking it would be closed by now.
    EXPECT_EQ(result(second), std::nullopt);
    EXPECT_EQ(answer(second, "allow"), Json(true));
    EXPECT_EQ(result(second), cef::PermissionResult::accept);
    // Its timer finds nothing to close.
    m_app->advance(10ms);
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(result(second), cef::PermissionResult::accept);
    EXPECT_EQ(shown(), (std::vector<std::string>{"closed " + id(second)}));
}

TEST_F(PermissionPromptsTest, ThePromptsOfAPageThatWentOrOfAClosedTabEndWithoutAnAnswer) {
    const auto first = ask(cef::kPermissionRequestGeolocation);
    const auto second = ask(cef::kPermissionRequestMidiSysex);
    (void)shown();
    m_app->on_main([&] { m_engine->dismiss_permission_prompt(m_browser, first); });
    EXPECT_EQ(shown(),
              (std::vector<std::string>{"closed " + id(first), "open " + id(second) + " midiSysex https://a.test"}));
    // The engine dropped this prompt itself, so finish ran without a result and the callback was
    // not continued.
    EXPECT_EQ(result(first), std::nullopt);
    EXPECT_EQ(answer(first, "allow"), Json(false));
    (void)m_app->invoke("close_browser_tab", Json{{"id", "a"}});
    // The release of the tab's record posts the clean-up to the UI thread, so the events and the
    // count are right only after this.
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(shown(), (std::vector<std::string>{"closed " + id(second)}));
    // waiting reads the shared map without a lock and therefore has to run on the main thread
    // here.
    EXPECT_EQ(m_app->on_main([] { return services::installed()->permission_prompts->waiting("a"); }), 0u);
    EXPECT_EQ(answer(second, "allow"), Json(false));
}

// A window that shows the tab anew (a reloaded main window, another view)
// learns of the prompt the tab shows, which still takes its answer.
TEST_F(PermissionPromptsTest, ATabShownAgainTellsItsOpenPromptAgain) {
    const auto geo = ask(cef::kPermissionRequestGeolocation);
    (void)ask(cef::kPermissionRequestMidiSysex);
    EXPECT_EQ(shown(), (std::vector<std::string>{"open " + id(geo) + " geolocation https://a.test"}));
    (void)m_app->invoke("open_browser_tab", Json{{"id", "a"}});
    testing::settle_tab_work(*m_app);
    // The prompt in front is told again, and the one queued behind it stays unannounced.
    EXPECT_EQ(shown(), (std::vector<std::string>{"open " + id(geo) + " geolocation https://a.test"}));
    EXPECT_EQ(answer(geo, "allow"), Json(true));
    EXPECT_EQ(result(geo), std::optional(cef::PermissionResult::accept));
}

TEST_F(PermissionPromptsTest, AFloodOfRequestsIsClosedAtOnceBeyondTheQueueWithOneWarning) {
    std::vector<std::uint64_t> prompts;
    for (int i = 0; i < 40; ++i) prompts.push_back(ask(cef::kPermissionRequestGeolocation));
    // One shown plus 8 waiting makes 9. Of the 40 requests, indexes 0 to 8 stay open and 9 to 39
    // are dismissed at once.
    const std::size_t kept = 1 + permission_prompts::max_waiting;
    EXPECT_EQ(m_app->on_main([] { return services::installed()->permission_prompts->waiting("a"); }), kept);
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(result(prompts[i]), i < kept ? std::nullopt : std::optional(cef::PermissionResult::dismiss));
    }
    // Neither the queued prompts nor the refused ones send an event, so the first opening is the
    // only one.
    EXPECT_EQ(shown().size(), 1u);
    const auto warnings = m_app->take_log(permission_prompts::log_target);
    // There are 31 refusals, but warnings are at least 10 seconds apart, so the first is logged
    // and the others are just counted. The text says "1 so far" because the counter is raised
    // before the message is written.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "WARN permission_prompts::raise: tab 'a' has 9 prompts waiting; more are closed at once (1 so far)");
}

TEST_F(PermissionPromptsTest, BadAnswersGetTheArgumentErrorOrFalse) {
    const auto prompt = ask(cef::kPermissionRequestGeolocation);
    struct Case {
        Json args;
        std::string expected;
    };
    const std::string p = id(prompt);
    // "error" rows are rejected as arguments: wrong case, wrong type, a missing answer, or an
    // overlong id. "false" rows are well formed but match no prompt: a sign, more than 20 digits,
    // a trailing space, or a tab without prompts.
    const std::vector<Case> cases = {
        {{{"id", "a"}, {"promptId", p}, {"answer", "Allow"}}, "error"},
        {{{"id", "a"}, {"promptId", p}, {"answer", 1}}, "error"},
        {{{"id", "a"}, {"promptId", p}}, "error"},
        {{{"id", "a"}, {"promptId", std::string(300, '1')}, {"answer", "allow"}}, "error"},
        {{{"id", "a"}, {"promptId", "-1"}, {"answer", "allow"}}, "false"},
        {{{"id", "a"}, {"promptId", "99999999999999999999999"}, {"answer", "allow"}}, "false"},
        {{{"id", "a"}, {"promptId", p + " "}, {"answer", "allow"}}, "false"},
        {{{"id", "b"}, {"promptId", p}, {"answer", "allow"}}, "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = m_app->invoke("answer_permission_prompt", c.args);
        // A rejection is mapped to the word "error"; otherwise the value is dumped, so a JSON
        // false reads as "false" and both kinds compare as text.
        EXPECT_EQ(out.kind == platform::shell::InvokeOutcome::Kind::Rejected ? std::string("error") : out.value.dump(),
                  c.expected);
    }
    // None of the bad calls may have used up the prompt, which the proper answer that follows
    // confirms.
    EXPECT_EQ(result(prompt), std::nullopt);
    EXPECT_EQ(answer(prompt, "block"), Json(true));
}

}  // namespace
}  // namespace bc::plugins::browser
