// The messenger tab's bridge on a running application with the model
// engine: page messages through the tab's client to the overlay window, the
// notification queue and the agent bridge; requests into the page through
// the dispatcher; the origin pin at both ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/agent_bridge/bridge.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/tab_core/cdp.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/script_requests.hpp"
#include "plugins/browser/scripts/telegram/event.hpp"
#include "plugins/browser/scripts/telegram/page_warnings.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace lifecycle = notifications::kinds::messenger::lifecycle;
using platform::shell::testing::RunningApp;
using platform::shell::testing::RunningAppOptions;
using testing::tab_args;

constexpr std::string_view k_channel_log = "brindlecourt_lib::plugins::browser::scripts::channel";
constexpr std::string_view k_telegram_log = "brindlecourt_lib::plugins::browser::scripts::telegram";
constexpr std::string_view k_store_log = "brindlecourt_lib::plugins::browser::store";
const std::string k_app_url = "https://web.telegram.org/k/";
// The origin of k_app_url: scheme and host, with no path and no port written. Other paths on the
// same site therefore still match it.
const std::string k_pin = "https://web.telegram.org";

// Starts an application with the model engine for each test and records what leaves the bridge.
// Tests push a page message or a command in, let the work settle, then take what was recorded.
// Taking empties the record, so each comparison covers just the steps since the last one.
class MessengerBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_tab_core();
        // The warning limiter belongs to the process, not to the application. Without the reset,
        // lines held back by an earlier test could hide the ones this test expects.
        scripts::telegram::PageWarnings::channel().reset();
        RunningAppOptions options = testing::tab_app_options();
        // The overlay window has to be among the options before the application starts, as it is
        // the target the page events are sent to.
        testing::add_messenger_overlay(options);
        m_engine = testing::start_model_tab_core(m_app, std::move(options), m_unused, {});
        // Walks the enum by number from 0 to the count, so an added event is listened to without a
        // change here.
        for (std::size_t i = 0; i < scripts::telegram::telegram_event_count; ++i) {
            const auto event =
                scripts::telegram::frontend_event_name(static_cast<scripts::telegram::TelegramEventName>(i));
            // An empty name marks an event with no frontend counterpart, so there is nothing to
            // listen for.
            if (event.empty()) continue;
            // The target goes into the recorded text, so a comparison also proves which window was
            // addressed. A delivery without a target would show as "*" and fail the match.
            m_app->app().listen(std::string(event), [this](const platform::shell::EventDelivery& d) {
                std::lock_guard lock(m_mutex);
                m_routed.push_back(d.target.value_or("*") + " " + std::string(d.name) + " " + d.payload.dump());
            });
        }
        // Sees notifications as they are queued, apart from the window events, so a test can tell
        // which of the two ways a message took.
        lifecycle::testing::observe(m_app->app(), [this](const lifecycle::NotificationEvent& event) {
            std::lock_guard lock(m_mutex);
            m_enqueued.push_back(event);
        });
    }

    void TearDown() override {
        // The observer captures this fixture, so it is removed while the application it is
        // registered with is still there.
        lifecycle::testing::reset(m_app->app());
        testing::finish_model_tab_core(m_app, *m_engine);
    }

    void settle() { testing::settle_tab_work(*m_app); }
    // Settles before returning, so a test can check the effects of a command on the very next
    // line.
    platform::shell::InvokeOutcome invoke(const std::string& command, Json args) {
        auto outcome = m_app->invoke(command, std::move(args));
        settle();
        return outcome;
    }
    std::vector<std::string> take_log(std::string_view target) { return m_app->take_log(target); }
    // Gives the newest browser's id, or 0 when there is none. Right after a tab is opened this is
    // that tab's browser, so call it before opening another.
    std::int32_t last_browser() {
        const auto ids = m_engine->browser_ids();
        return ids.empty() ? 0 : ids.back();
    }
    // The messenger tab on `url` with both catalogue scripts.
    std::int32_t open_messenger(const std::string& url = k_app_url) {
        // The scripts listed here decide which channels the tab is granted; with both of them, the
        // scroll and telegram channels are open to it.
        EXPECT_EQ(invoke("create_browser_tab",
                         tab_args("telegram", url, {{"scripts", {"scrollProbe", "telegramProbe"}}}))
                      .value,
                  Json(true));
        return last_browser();
    }
    // A page message as the engine hands it over; an empty origin is the
    // frame's document's.
    void post(std::int32_t browser, const std::string& text, const std::string& origin = "", std::size_t frame = 0) {
        // The engine is driven on the main thread, as it would hand over a real message. The
        // assertion leaves only this helper, so the calling test goes on after a failure.
        ASSERT_TRUE(m_app->on_main([&] { return m_engine->send_process_message_from(browser, frame, text, origin); }));
        settle();
    }
    // The payload is pasted in as text and not built as Json, so repeated keys and other malformed
    // input reach the parser unchanged.
    static std::string telegram(const std::string& payload) {
        return R"({"channel":"telegram","payload":)" + payload + "}";
    }
    std::vector<std::string> take_routed() {
        std::lock_guard lock(m_mutex);
        // Swaps the list out under the lock the callbacks use, so a delivery from another thread
        // is neither lost nor read half written.
        return std::exchange(m_routed, {});
    }
    std::vector<lifecycle::NotificationEvent> take_enqueued() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_enqueued, {});
    }
    agent::bridge::AgentBridge& bridge() { return m_app->app().state<agent::bridge::AgentBridge>(); }
    std::vector<std::string> scripts_run(std::int32_t browser) {
        std::vector<std::string> out;
        // Joins the script's URL and its code with a space, so one comparison covers both.
        for (const auto& run : m_engine->scripts_run(browser)) out.push_back(run.script_url + " " + run.code);
        return out;
    }

    // Empty until SetUp starts the application, since the process-wide state has to be reset
    // before that.
    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    // The start helper requires a recorder for tab events; these tests do not read it.
    testing::TabEventRecorder m_unused;
    // Guards m_routed and m_enqueued, which are filled from callbacks and emptied by the test.
    std::mutex m_mutex;
    std::vector<std::string> m_routed;
    std::vector<lifecycle::NotificationEvent> m_enqueued;
};

TEST_F(MessengerBridgeTest, PageEventsReachTheOverlayUnchangedOrAreMalformed) {
    const auto browser = open_messenger();
    struct Case {
        std::string name, payload;
        std::vector<std::string> routed;
        std::vector<std::string> log;
    };
    // The head shared by the refusals below; what follows it is the reader's own account of the
    // fault in the payload.
    const std::string malformed = "WARN telegram::handle_page_event: tab 'telegram': malformed event: ";
    const std::string overlay = "messenger-overlay ";
    // Absent and null data are different things. An event that carries data accepts null and
    // passes it on, but is refused when the key is missing. An event without data, such as
    // "ready", accepts both and sends null. The two-element array form means the same as the
    // object form. For the update and response events here, the data is not looked into, so even a
    // text in place of a list goes through.
    const std::vector<Case> cases = {
        {"ready", R"({"event":"ready"})", {overlay + "telegram://ready null"}, {}},
        {"ready with null", R"({"event":"ready","data":null})", {overlay + "telegram://ready null"}, {}},
        {"array form",
         R"(["updateConnection",{"online":false}])",
         {overlay + R"(telegram-update://connection {"online":false})"},
         {}},
        {"no data", R"({"event":"updateChats"})", {}, {malformed + "missing field `data`"}},
        {"null data", R"({"event":"updateChats","data":null})", {overlay + "telegram-update://chats null"}, {}},
        {"no chat open",
         R"({"event":"updateSelectChat","data":{}})",
         {overlay + "telegram-update://select-chat {}"},
         {}},
        {"text passed through",
         R"({"event":"responseAllChats","data":"failed"})",
         {overlay + R"(telegram-response://all-chats "failed")"},
         {}},
        {"other keys ignored",
         R"({"x":1,"event":"updateMe","data":{"userId":"-5"},"y":[]})",
         {overlay + R"(telegram-update://me {"userId":"-5"})"},
         {}},
        {"unit event with data",
         R"({"event":"updateReset","data":{"a":1}})",
         {},
         {malformed + "invalid type: map, expected unit variant"}},
        {"repeated event", R"({"event":"ready","event":"updateReset"})", {}, {malformed + "duplicate field `event`"}},
        {"repeated data", R"({"event":"updateMe","data":1,"data":2})", {}, {malformed + "duplicate field `data`"}},
        {"text payload",
         R"("ready")",
         {},
         {malformed + R"(invalid type: string "ready", expected adjacently tagged enum TelegramEvent)"}},
        {"null payload", "null", {}, {malformed + "invalid type: null, expected adjacently tagged enum TelegramEvent"}},
        {"number payload",
         "5",
         {},
         {malformed + "invalid type: integer `5`, expected adjacently tagged enum TelegramEvent"}},
        {"unknown event",
         R"({"event":"updateEverything","data":1})",
         {},
         // The list is cut to 128 bytes in the log, with the whole size.
         {malformed + "unknown variant `updateEverything`, expected one of `ready`, `responseMe`, `responseAllChats`, "
                      "`responseChats`, `responseAvatar`\u2026 (481 bytes)"}},
        {"notification without peerId",
         R"({"event":"updateNotification","data":{"key":"k","authId":"1","kind":"message","messageId":1,"notification":{}}})",
         {},
         {malformed + "missing field `peerId`"}},
        {"notification of another kind",
         R"({"event":"updateNotification","data":{"key":"k","peerId":"2","authId":"1","kind":"sticker","messageId":1,"notification":{}}})",
         {},
         {malformed + "unknown variant `sticker`, expected `message` or `reaction`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Many cases produce a warning within the same second, so without a reset the limiter
        // would hold back those after the first.
        scripts::telegram::PageWarnings::channel().reset();
        take_log(k_telegram_log);
        post(browser, telegram(c.payload));
        EXPECT_EQ(take_routed(), c.routed);
        EXPECT_EQ(take_log(k_telegram_log), c.log);
        // Even the two notification cases must leave the queue empty: an event that cannot be read
        // in full has no effect.
        EXPECT_TRUE(take_enqueued().empty());
    }
}

// The messenger page's events go to the application of its tab's registry:
// while that application is gone an event is dropped with the warning,
// though the process's handle still names this one.
TEST_F(MessengerBridgeTest, PageEventsGoToTheApplicationOfTheTabsRegistryOnly) {
    const auto browser = open_messenger();
    struct Case {
        const char* name;
        bool gone;
        std::vector<std::string> routed;
        std::vector<std::string> log;
    };
    // The case without an application comes first and the second one puts it back, so the teardown
    // finds the handle set again.
    for (const auto& c :
         {Case{"its application gone", true, {}, {"WARN telegram::handle_page_event: APP_HANDLE is not set"}},
          Case{"its application there", false, {"messenger-overlay telegram://ready null"}, {}}}) {
        SCOPED_TRACE(c.name);
        if (c.gone) {
            // Only the record the tabs use loses its application; the one the fixture runs stays
            // alive. A bridge that looked the application up elsewhere would still deliver the
            // event and fail the case.
            testing::give_installed_record_a_gone_application();
        } else {
            // Points the record at the running application again, after which the same message is
            // delivered.
            services::installed()->application->set(m_app->app());
        }
        scripts::telegram::PageWarnings::channel().reset();
        take_log(k_telegram_log);
        post(browser, telegram(R"({"event":"ready"})"));
        EXPECT_EQ(take_routed(), c.routed);
        EXPECT_EQ(take_log(k_telegram_log), c.log);
    }
}

TEST_F(MessengerBridgeTest, NotificationsGoToTheQueueInOrder) {
    const auto browser = open_messenger();
    // The new and the edited notification carry the same text, so the edited one can be compared
    // as a whole with the first.
    const std::string input =
        R"({"key":"msg:1:2:3","peerId":"2","authId":"1","kind":"message","messageId":3,"notification":{"sender":"A"}})";
    const std::string deleted = R"({"peerId":"2","authId":"1","messageIds":[3,4]})";
    post(browser, telegram(R"({"event":"updateNotification","data":)" + input + "}"));
    post(browser, telegram(R"({"event":"updateNotificationEdited","data":)" + input + "}"));
    post(
        browser,
        telegram(
            R"({"event":"updateUnreadReactions","data":{"peerId":"2","authId":"1","messageId":3,"notificationKeys":["rx:1"]}})"));
    post(browser, telegram(R"({"event":"updateNotificationsCancelled","data":)" + deleted + "}"));
    // Sent in the array form, which has to reach the queue just as the object form does.
    post(browser, telegram(R"(["updateNotificationsDeleted",)" + deleted + "]"));
    const auto events = take_enqueued();
    // Stops here on a wrong count, because the fixed indexes below would otherwise read past the
    // end.
    ASSERT_EQ(events.size(), 5u);
    // std::get throws when an entry holds another type, so these lines check the order of the
    // kinds along with their contents.
    const auto& first = std::get<lifecycle::Notification>(events[0]).input;
    EXPECT_EQ(first.key, "msg:1:2:3");
    EXPECT_EQ(first.message_id, 3);
    // The inner notification object is carried on as plain JSON, without being read into fields.
    EXPECT_EQ(first.notification, Json::parse(R"({"sender":"A"})"));
    EXPECT_EQ(std::get<lifecycle::NotificationEdited>(events[1]).input, first);
    EXPECT_EQ(std::get<lifecycle::UnreadReactions>(events[2]).record.notification_keys,
              std::vector<std::string>{"rx:1"});
    EXPECT_EQ(std::get<lifecycle::NotificationsCancelled>(events[3]).record.message_ids,
              (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(std::get<lifecycle::NotificationsDeleted>(events[4]).record.peer_id, "2");
    // Notifications go to the queue alone; none of the five may also appear as a window event.
    EXPECT_TRUE(take_routed().empty());
}

TEST_F(MessengerBridgeTest, AgentResponsesResolveTheirRequest) {
    const auto browser = open_messenger();
    // A messenger request waits on a thread of its own; the page answers it.
    const auto ask = [&](const std::string& reply_tail) {
        // Carries the request id from the waiting thread to this one, as the page's answer has to
        // name it.
        std::promise<std::string> started;
        std::expected<Json, types::error::Error> result;
        // request_telegram blocks until the answer arrives, so calling it on this thread would
        // leave nobody to post that answer.
        std::thread waiter([&] {
            // Called by the bridge with the new id in place of really asking the page; the empty
            // result tells it that the request went out.
            result = bridge().request_telegram([&](const std::string& id) -> std::expected<void, std::string> {
                started.set_value(id);
                return {};
            });
        });
        // Waits until the bridge has given out the id, so the answer cannot be posted before there
        // is a request to match.
        const std::string id = started.get_future().get();
        post(browser, telegram(R"({"event":"agentResponse","data":{"requestId":")" + id + reply_tail));
        // The result is written by the other thread and may be read only after the join.
        waiter.join();
        return result;
    };
    // On "ok" the waiter gets the inner data alone, without the id or the status.
    EXPECT_EQ(ask(R"(","status":"ok","data":{"total":0}}})").value(), Json::parse(R"({"total":0})"));
    // The answer gives no message of its own, so the waiter gets the fixed text.
    EXPECT_EQ(ask(R"(","status":"error"}})").error(), (types::error::Error{4615, "Telegram request failed"}));
    // The page cannot answer the user's own questions: the approval stays pending.
    take_log("brindlecourt_lib::plugins::agent");
    // Opens a request of the other kind, one that waits for the user. It sits in the same bridge
    // as the messenger requests, so a page that knew its id could try to name it.
    auto approval = bridge().begin_request();
    post(browser, telegram(R"({"event":"agentResponse","data":{"requestId":")" + approval.id + R"(","status":"ok"}})"));
    EXPECT_EQ(take_log("brindlecourt_lib::plugins::agent"),
              std::vector<std::string>{
                  "WARN [agent::telegram] Failed to resolve response: Agent bridge request was not "
                  "found: " +
                  approval.id});
    // A refused answer must not use the request up. It is still pending, and the reject below
    // succeeds, which it could not do had the page's "ok" settled it.
    EXPECT_TRUE(bridge().is_pending(approval.id));
    EXPECT_TRUE(bridge().reject(approval.id, "no"));
    // Counts the earlier messenger requests too: each was removed once it was answered.
    EXPECT_EQ(bridge().pending_count(), 0u);
    EXPECT_TRUE(take_routed().empty());
}

TEST_F(MessengerBridgeTest, TheChannelHoldsOnlyForTheCreationOrigin) {
    const auto browser = open_messenger();
    struct Case {
        std::string name, text, origin;
        std::size_t routed;
        std::vector<std::string> log;
    };
    const std::string head = "WARN scripts::on_process_message: tab 'telegram': channel ";
    // The origin has to match in scheme, host and port; a difference in any one of them drops the
    // message. The log names both the sender and the origin the channel was granted to. A channel
    // name too long for the log is cut to 128 bytes, with its whole size of 300 written after it.
    const std::vector<Case> cases = {
        {"own origin", telegram(R"({"event":"ready"})"), k_pin, 1, {}},
        {"another site",
         telegram(R"({"event":"updateReset"})"),
         "https://evil.test",
         0,
         {head + "'telegram' from 'https://evil.test', granted to 'https://web.telegram.org', dropping"}},
        {"another port",
         telegram(R"({"event":"ready"})"),
         "https://web.telegram.org:8443",
         0,
         {head + "'telegram' from 'https://web.telegram.org:8443', granted to 'https://web.telegram.org', dropping"}},
        {"plain http",
         telegram(R"({"event":"ready"})"),
         "http://web.telegram.org",
         0,
         {head + "'telegram' from 'http://web.telegram.org', granted to 'https://web.telegram.org', dropping"}},
        {"opaque",
         telegram(R"({"event":"ready"})"),
         "null",
         0,
         {head + "'telegram' from 'null', granted to 'https://web.telegram.org', dropping"}},
        // The scroll channel is not pinned.
        {"scroll elsewhere", R"({"channel":"scroll.position","payload":{"x":1,"y":2}})", "https://evil.test", 0, {}},
        {"ungranted, cut",
         R"({"channel":")" + std::string(300, 'c') + R"("})",
         k_pin,
         0,
         {head + "'" + std::string(128, 'c') + "\u2026 (300 bytes)' is not granted, dropping"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases warn in quick succession, and the limiter would otherwise keep the later
        // lines back.
        scripts::telegram::PageWarnings::channel().reset();
        take_log(k_channel_log);
        post(browser, c.text, c.origin);
        EXPECT_EQ(take_routed().size(), c.routed);
        EXPECT_EQ(take_log(k_channel_log), c.log);
    }
    // Navigated away: the new document of another origin sends nothing in.
    ASSERT_EQ(invoke("edit_browser_link", {{"id", "telegram"}, {"newUrl", "https://evil.test/phish"}}).value, Json());
    take_log(k_channel_log);
    // No origin is given, so the engine uses that of the document now shown. The grant stays with
    // the origin the tab was created on and does not move along with the navigation.
    post(browser, telegram(R"({"event":"updateReset"})"));
    EXPECT_TRUE(take_routed().empty());
    EXPECT_EQ(take_log(k_channel_log),
              std::vector<std::string>{
                  head + "'telegram' from 'https://evil.test', granted to 'https://web.telegram.org', dropping"});
}

TEST_F(MessengerBridgeTest, MalformedScrollReportsAreLimitedToo) {
    const auto browser = open_messenger();
    take_log(k_channel_log);
    // The payload lacks "y", so each of the 50 reports is refused; without a limit the page could
    // fill the log.
    for (int i = 0; i < 50; ++i) post(browser, R"({"channel":"scroll.position","payload":{"x":1}})");
    post(browser, R"({"channel":"scroll.position","payload":{"x":1.5,"y":2}})");
    const auto lines = take_log(k_channel_log);
    ASSERT_FALSE(lines.empty());
    // One line is the normal count; the margin allows for a slow run in which the limiter's second
    // passes.
    EXPECT_LE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "WARN scripts::handle_scroll: tab 'telegram': malformed payload");
}

TEST_F(MessengerBridgeTest, ACreationUrlThatIsNotWebPinsNothing) {
    // None of these addresses has a web origin that a grant could be tied to, so the telegram
    // channel is not opened at all, although the tab asks for the script.
    for (const std::string url : {"file:///tmp/telegram.html", "data:text/html,hello", "about:blank"}) {
        SCOPED_TRACE(url);
        const auto browser = open_messenger(url);
        scripts::telegram::PageWarnings::channel().reset();
        take_log(k_channel_log);
        // Passes the scheme with its colon as the origin: "about:blank" has the colon at index 5,
        // so the first 6 characters, "about:", are sent.
        post(browser, telegram(R"({"event":"ready"})"), url.substr(0, url.find(':') + 1));
        EXPECT_TRUE(take_routed().empty());
        // The line says "not granted" and names no origin, which shows that the grant is missing
        // and not merely mismatched.
        EXPECT_EQ(take_log(k_channel_log),
                  std::vector<std::string>{
                      "WARN scripts::on_process_message: tab 'telegram': channel 'telegram' is not granted, dropping"});
        (void)store::close_tab(testing::test_tabs(), "telegram");
        // The next round opens a tab under the same id, so the closing has to be finished first.
        settle();
    }
}

TEST_F(MessengerBridgeTest, AFloodOfRefusedMessagesLogsOnceASecond) {
    const auto browser = open_messenger();
    take_log(k_channel_log);
    take_log(k_telegram_log);
    const std::string foreign = telegram(R"({"event":"ready"})");
    // Sends the whole flood in one turn on the main thread. Going through post() would settle
    // after each message and stretch the loop over more of the limiter's seconds.
    ASSERT_TRUE(m_app->on_main([&] {
        for (int i = 0; i < 1000; ++i) {
            (void)m_engine->send_process_message_from(browser, 0, foreign, "https://evil.test");
            (void)m_engine->send_process_message_from(browser, 0, telegram("[]"), "");
        }
        return true;
    }));
    settle();
    std::vector<std::string> channel, telegram_lines;
    // The target is the common beginning of both log targets, so the lines arrive together and are
    // told apart by their text.
    for (auto& line : take_log("brindlecourt_lib::plugins::browser::scripts")) {
        (line.starts_with("WARN telegram::") ? telegram_lines : channel).push_back(line);
    }
    // One of each kind, unless the loop took more than a second.
    EXPECT_GE(channel.size(), 1u);
    // The upper bounds leave room for a slow machine, where each further second may let another
    // line through.
    EXPECT_LE(channel.size(), 4u);
    EXPECT_GE(telegram_lines.size(), 1u);
    EXPECT_LE(telegram_lines.size(), 4u);
    EXPECT_TRUE(take_routed().empty());
    // After a quiet second the held-back count is written.
    EXPECT_GE(scripts::telegram::PageWarnings::channel().held(), 1u);
    // A little more than the limiter's one second, so the flush finds the quiet time over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    scripts::telegram::PageWarnings::channel().flush();
    const auto summary = take_log(k_channel_log);
    // Without a summary the loop below would check nothing, so an empty list fails here.
    ASSERT_FALSE(summary.empty());
    std::size_t total = 0;
    for (const auto& line : summary) {
        std::size_t n = 0;
        // sscanf returns the number of values read, so 1 means that the line had the expected
        // words and a count.
        ASSERT_EQ(std::sscanf(line.c_str(),
                              "WARN scripts::on_process_message: tab 'telegram': %zu similar warnings suppressed", &n),
                  1)
            << line;
        total += n;
    }
    // No refusal may go uncounted: 1000 rounds of two messages make 2000. In a quick run that is
    // one written line of each kind and 1998 held back.
    EXPECT_EQ(total + channel.size() + telegram_lines.size(), 2000u);
}

TEST_F(MessengerBridgeTest, ASubFrameOfTheMessengerIsRefused) {
    cef::model::LoadPlan plan;
    plan.sub_frames = {"https://web.telegram.org/embed"};
    // The load plan has to be in place before the tab opens, as the sub-frame comes into being
    // with that load.
    m_engine->script_load(k_app_url, plan);
    const auto browser = open_messenger();
    take_log(k_channel_log);
    // Frame 1 is the sub-frame, and its origin is the pinned one. The only ground left for
    // refusing the message is that it does not come from the main frame.
    post(browser, telegram(R"({"event":"ready"})"), k_pin, 1);
    EXPECT_TRUE(take_routed().empty());
    EXPECT_EQ(
        take_log(k_channel_log),
        std::vector<std::string>{
            "WARN scripts::on_process_message: tab 'telegram': channel 'telegram' from non-main frame, dropping"});
}

TEST_F(MessengerBridgeTest, LoneSurrogatesAndRepeatedChannelsInTheEnvelope) {
    const auto browser = open_messenger();
    // The text holds a lone high surrogate, a lone low one and a proper pair. The raw string
    // leaves the escapes for the JSON parser to read.
    post(browser, telegram(R"({"event":"updateChats","data":[{"title":"a\ud800b\udc00c\ud83d\ude00"}]})"));
    // Each lone half becomes U+FFFD while the pair stays one character, so the overlay gets valid
    // text and the rest of the event is not lost.
    EXPECT_EQ(take_routed(),
              std::vector<std::string>{"messenger-overlay telegram-update://chats " +
                                       Json::parse(R"([{"title":"a\ufffdb\ufffdc\ud83d\ude00"}])").dump()});
    // A repeated "channel" is no envelope: dropped without a word.
    take_log(k_channel_log);
    post(browser, R"({"channel":"telegram","channel":"telegram","payload":{"event":"ready"}})");
    // Neither this text nor the object without a channel below is an envelope. Both are ignored
    // without a warning, unlike a well-formed message on a channel that was not granted.
    post(browser, "not json");
    post(browser, R"({"payload":{"event":"ready"}})");
    EXPECT_TRUE(take_routed().empty());
    EXPECT_TRUE(take_log(k_channel_log).empty());
}

// ---- requests into the page

TEST_F(MessengerBridgeTest, RequestsBecomeOneGuardedCall) {
    const auto browser = open_messenger();
    struct Case {
        std::string name;
        Json request;
        std::string url, payload;
    };
    // Each request has a fixed URL, name and ensureBridge value, and its fields become the args.
    // Keys the request does not know are left out of the script, so callers cannot add arguments
    // of their own. An empty id list is sent as an empty list, not dropped.
    const std::vector<Case> cases = {
        {"getMe",
         {{"type", "getMe"}},
         "telegram://request/me",
         R"({"requestName":"me","args":{},"ensureBridge":true})"},
        {"extra keys ignored",
         {{"type", "getMe"}, {"extra", 1}},
         "telegram://request/me",
         R"({"requestName":"me","args":{},"ensureBridge":true})"},
        {"empty ids",
         {{"type", "getChats"}, {"ids", Json::array()}},
         "telegram://request/chats",
         R"({"requestName":"chats","args":{"ids":[]},"ensureBridge":true})"},
        {"ids",
         {{"type", "getChats"}, {"ids", {"1", "-2"}}},
         "telegram://request/chats",
         R"({"requestName":"chats","args":{"ids":["1","-2"]},"ensureBridge":true})"},
        {"openChat",
         {{"type", "openChat"}, {"peerId", "7"}},
         "telegram://request/openChat",
         R"({"requestName":"openChat","args":{"peerId":"7"},"ensureBridge":false})"},
        {"system theme",
         {{"type", "setTheme"}, {"theme", "system"}},
         "telegram://request/theme",
         R"({"requestName":"theme","args":{"theme":"system"},"ensureBridge":false})"},
        {"lang",
         {{"type", "setLang"}, {"langCode", "ru"}},
         "telegram://request/lang",
         R"({"requestName":"lang","args":{"langCode":"ru"},"ensureBridge":false})"},
        {"signOut",
         {{"type", "signOut"}},
         "telegram://request/signOut",
         R"({"requestName":"signOut","args":{},"ensureBridge":true})"},
        {"reconnect",
         {{"type", "reconnect"}},
         "telegram://request/reconnect",
         R"({"requestName":"reconnect","args":{},"ensureBridge":false})"},
        {"array form", Json::array({"getConnection"}), "telegram://request/connection",
         R"({"requestName":"connection","args":{},"ensureBridge":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page's list of runs grows over the whole test, so each case compares with the count
        // just before it.
        const auto before = scripts_run(browser).size();
        const auto reply =
            invoke("execute_browser_script", {{"input", {{"target", "telegram"}, {"request", c.request}}}});
        EXPECT_EQ(reply.kind, platform::shell::InvokeOutcome::Kind::Resolved);
        // The command answers null once the script is handed over; what the page has to say comes
        // back later as an event.
        EXPECT_EQ(reply.value, Json());
        const auto runs = scripts_run(browser);
        // Exactly one more script has to run. The assertion also keeps back() from reading an
        // empty list.
        ASSERT_EQ(runs.size(), before + 1);
        EXPECT_EQ(runs.back(), c.url + " (() => globalThis.guardedRequest(" + c.payload + "))();");
    }
    // The array form of the input itself.
    const auto before = scripts_run(browser).size();
    // The input itself may be an array too, with the target first and the request second.
    EXPECT_EQ(invoke("execute_browser_script", {{"input", Json::array({"telegram", {{"type", "online"}}})}}).value,
              Json());
    ASSERT_EQ(scripts_run(browser).size(), before + 1);
    EXPECT_EQ(
        scripts_run(browser).back(),
        R"(telegram://request/online (() => globalThis.guardedRequest({"requestName":"online","args":{},"ensureBridge":false}))();)");
}

TEST_F(MessengerBridgeTest, UnreadableInputsAreArgumentErrors) {
    const auto browser = open_messenger();
    struct Case {
        std::string name;
        Json input;
        std::string error;
    };
    const std::string head = "invalid args `input` for command `execute_browser_script`: ";
    // Targets, request types and themes come from closed lists, so a name outside them is refused,
    // and script text cannot be passed in as a request. Values are not converted either: the
    // number 2 among the ids is an error and does not become "2".
    const std::vector<Case> cases = {
        {"unknown target",
         {{"target", "whatsapp"}, {"request", {{"type", "getMe"}}}},
         "unknown variant `whatsapp`, expected `telegram`"},
        {"no target", {{"request", {{"type", "getMe"}}}}, "missing field `target`"},
        {"no request", {{"target", "telegram"}}, "missing field `request`"},
        {"unknown type",
         {{"target", "telegram"}, {"request", {{"type", "eval"}, {"code", "alert(1)"}}}},
         "unknown variant `eval`, expected one of `getMe`, `getAllChats`, `getChats`, `openChat`, `getAvatar`, "
         "`setTheme`, `setLang`, `online`, `offline`, `signOut`, `getConnection`, `reconnect`"},
        {"no type", {{"target", "telegram"}, {"request", Json::object()}}, "missing field `type`"},
        {"theme dark",
         {{"target", "telegram"}, {"request", {{"type", "setTheme"}, {"theme", "dark"}}}},
         "unknown variant `dark`, expected one of `day`, `night`, `system`"},
        {"ids not a list",
         {{"target", "telegram"}, {"request", {{"type", "getChats"}, {"ids", "1"}}}},
         "invalid type: string \"1\", expected a sequence"},
        {"an id not a text",
         {{"target", "telegram"}, {"request", {{"type", "getChats"}, {"ids", {"1", 2}}}}},
         "invalid type: integer `2`, expected a string"},
        {"no peer", {{"target", "telegram"}, {"request", {{"type", "openChat"}}}}, "missing field `peerId`"},
        {"a text input", "telegram", "invalid type: string \"telegram\", expected struct ScriptInputs"},
        {"a bare string request",
         {{"target", "telegram"}, {"request", "getMe"}},
         "invalid type: string \"getMe\", expected internally tagged enum TelegramProbeRequest"},
        {"extra array element", Json::array({"telegram", {{"type", "getMe"}}, 1}),
         "invalid length 3, expected fewer elements in array"},
        {"short array", Json::array({"telegram"}), "invalid length 1, expected adjacently tagged enum ScriptInputs"},
    };
    // Taken once before the loop, since the whole series of refused inputs must leave the page
    // untouched.
    const auto before = scripts_run(browser).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = invoke("execute_browser_script", {{"input", c.input}});
        EXPECT_EQ(reply.kind, platform::shell::InvokeOutcome::Kind::Rejected);
        // The rejection is a plain text with the command and argument named in front, not an error
        // object.
        EXPECT_EQ(reply.value, Json(head + c.error));
    }
    EXPECT_EQ(scripts_run(browser).size(), before);
}

TEST_F(MessengerBridgeTest, RequestsRunOnlyInADocumentOfThePin) {
    // No messenger tab: a warning, and still success.
    take_log(k_store_log);
    // A missing tab is not reported to the caller: the command still answers null, and just the
    // log tells that the request was dropped.
    EXPECT_EQ(
        invoke("execute_browser_script", {{"input", {{"target", "telegram"}, {"request", {{"type", "getMe"}}}}}}).value,
        Json());
    EXPECT_EQ(take_log(k_store_log),
              (std::vector<std::string>{"WARN tab_browser: tab 'telegram' not found",
                                        "WARN execute_script_in_tab: tab 'telegram' has no browser, dropping "
                                        "'telegram://request/me'"}));

    const auto browser = open_messenger();
    ASSERT_EQ(invoke("edit_browser_link", {{"id", "telegram"}, {"newUrl", "https://evil.test:8443/x"}}).value, Json());
    take_log(k_store_log);
    // The count is used twice below: it must not change while the other site is shown, and must
    // grow by one after the return.
    const auto before = scripts_run(browser).size();
    EXPECT_EQ(invoke("execute_browser_script",
                     {{"input", {{"target", "telegram"}, {"request", {{"type", "getAllChats"}}}}}})
                  .value,
              Json());
    EXPECT_EQ(scripts_run(browser).size(), before);
    // The document's origin is checked when the request is made. It is written with its port, as
    // 8443 is not the default one.
    EXPECT_EQ(take_log(k_store_log),
              std::vector<std::string>{"WARN execute_script_in_tab: tab 'telegram' shows 'https://evil.test:8443', not "
                                       "'https://web.telegram.org'; dropping 'telegram://request/allChats'"});
    // Back on the pinned origin both directions work again.
    ASSERT_EQ(invoke("edit_browser_link", {{"id", "telegram"}, {"newUrl", "https://web.telegram.org/a/"}}).value,
              Json());
    EXPECT_EQ(
        invoke("execute_browser_script", {{"input", {{"target", "telegram"}, {"request", {{"type", "getMe"}}}}}}).value,
        Json());
    // One more run, not two: the request dropped on the other site was not kept for later. The new
    // path /a/ differs from the first one, but the origin is the same.
    EXPECT_EQ(scripts_run(browser).size(), before + 1);
    post(browser, telegram(R"({"event":"responseMe","data":{"userId":"5"}})"));
    EXPECT_EQ(take_routed(), std::vector<std::string>{R"(messenger-overlay telegram-response://me {"userId":"5"})"});
}

TEST_F(MessengerBridgeTest, AgentRequestsCarryTheirChatsInKeyOrder) {
    using namespace scripts::telegram;
    const auto browser = open_messenger();
    // The title tests the quoting. Its quotation marks have to be escaped, while the closing tag
    // and U+2028 pass into the script as they are.
    const AgentTelegramChatRef chat{"-100", "42", "Team \"A\" </script>\u2028"};
    struct Case {
        std::string name;
        AgentTelegramProbeRequest request;
        std::string url, args;
    };
    const std::vector<Case> cases = {
        {"list", agent_probe::ListChats{"r1", {chat, chat}}, "telegram://request/agentListChats",
         R"({"chats":[{"authId":"42","chatId":"-100","title":"Team \"A\" </script>)"
         "\u2028"
         R"("},{"authId":"42","chatId":"-100","title":"Team \"A\" </script>)"
         "\u2028"
         R"("}],"requestId":"r1"})"},
        {"unread chats", agent_probe::ListUnreadChats{"r2", {}}, "telegram://request/agentListUnreadChats",
         R"({"chats":[],"requestId":"r2"})"},
        {"messages without cursor", agent_probe::ChatMessages{"r3", chat, 0, std::nullopt},
         "telegram://request/agentChatMessages",
         R"({"chat":{"authId":"42","chatId":"-100","title":"Team \"A\" </script>)"
         "\u2028"
         R"("},"cursor":null,"requestId":"r3","since":0})"},
        {"unread with cursor", agent_probe::UnreadMessages{"r4", {}, "eyJ9"}, "telegram://request/agentUnreadMessages",
         R"({"chats":[],"cursor":"eyJ9","requestId":"r4"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(scripts::execute_telegram_agent_request(c.request));
        settle();
        const auto runs = scripts_run(browser);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back(), c.url + R"( (() => globalThis.guardedRequest({"requestName":")" +
                                   c.url.substr(std::string("telegram://request/").size()) + R"(","args":)" + c.args +
                                   R"(,"ensureBridge":true}))();)");
    }
    // A title that is not UTF-8 cannot be written: nothing reaches the page.
    const auto before = scripts_run(browser).size();
    take_log(k_telegram_log);
    // The byte 0xff occurs nowhere in valid UTF-8, so the title cannot be written as JSON and the
    // call returns an error instead of sending part of the list.
    const auto failed = scripts::execute_telegram_agent_request(agent_probe::ListChats{"r5", {{"1", "2", "bad \xff"}}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (types::error::Error{400, "Failed to parse input script type"}));
    EXPECT_EQ(scripts_run(browser).size(), before);
    const auto log = take_log(k_telegram_log);
    ASSERT_EQ(log.size(), 1u);
    // Only the beginning is compared, as the rest is the serializer's own message.
    EXPECT_TRUE(log[0].starts_with("WARN telegram::ProbeCall: failed to serialize payload: ")) << log[0];
}

}  // namespace
}  // namespace bc::plugins::browser
