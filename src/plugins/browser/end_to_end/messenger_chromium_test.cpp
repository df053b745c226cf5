// The messenger tab on Debian's Chromium: a running application on the real
// clock with the Chromium engine, commands through the real dispatcher, the
// fixture web app and a page that posts as a hostile one would, both from
// the local page server. Page events are listened to in process for the
// window "messenger-overlay".

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/cef/engine.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/agent_bridge/bridge.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/script_requests.hpp"
#include "plugins/browser/scripts/catalog.hpp"
#include "plugins/browser/scripts/telegram/event.hpp"
#include "plugins/browser/scripts/telegram/page_warnings.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "runtime/clock.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace chromium = platform::cef::chromium;
namespace telegram = scripts::telegram;
using platform::shell::InvokeOutcome;
using platform::shell::testing::RunningApp;
using platform::shell::testing::RunningAppOptions;
using paths::testing::ScopedVariable;
using paths::testing::TempFolder;

// The usual ceiling for one wait. The burst and the flood carry longer limits of their own, and
// the checks that nothing more arrives use shorter ones.
constexpr auto kMessengerWait = std::chrono::seconds(30);
// Sizes in the tests lie on either side of the engine's limit of 16777216 bytes, which is 16 of
// these: 15 MiB is 15728640 and fits, 17 MiB is 17825792 and does not.
constexpr std::size_t kMessengerMiB = 1024 * 1024;

// A copy of one delivered event, made inside the listener so that the test thread can look at it
// after the delivery is over.
struct MessengerRouted {
    std::string name;
    Json payload;
};

// Runs one application, one engine and two page servers per test. Pages post through the bridge,
// the application turns the posts into events for the overlay window, and the listener queues them
// in m_routed, where the test thread picks them up by name. SetUp has an order to keep: folders
// and process-wide state first, then the application, its listeners, and the engine last.
class MessengerOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before m_engine is set, and TearDown takes the null engine as the
        // sign that there is nothing to stop.
        if (!chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        ASSERT_FALSE(m_folder.path().empty());
        // Names with static storage: the variable keeps the pointer.
        for (const auto& [name, sub] :
             std::vector<std::pair<const char*, std::string>>{{"HOME", "home"},
                                                              {"APP_DATA_DIR", "data"},
                                                              {"XDG_DATA_HOME", "xdg-data"},
                                                              {"XDG_CONFIG_HOME", "xdg-config"},
                                                              {"XDG_STATE_HOME", "xdg-state"},
                                                              {"XDG_CACHE_HOME", "xdg-cache"}}) {
            // Set before the application and Chromium start, so that both find their folders under
            // the temporary one and not in the user's home.
            m_variables.push_back(std::make_unique<ScopedVariable>(name, (m_folder.path() / sub).string()));
        }
        cef::contract::PageServerLimits limits;
        limits.idle_timeout = std::chrono::seconds(1);
        // Two servers run side by side and so have two origins. Most tests need the first alone;
        // the second plays the foreign site in the origin test.
        for (auto* server : {&m_pages, &m_other}) {
            auto started = cef::contract::PageServer::start(limits);
            ASSERT_TRUE(started) << started.error().to_string();
            *server = std::move(*started);
        }
        // Only the first server gets the fixture web app. The sender page needs no such call, as
        // the second server answers for it too.
        m_pages->serve_messenger_fixture(BC_TELEGRAM_FIXTURE_DIR);

        // A fresh tab registry (its live-tab limit unread), the last one emptied.
        services::install(services::make_services());
        // These resets clear state that belongs to the process and not to the fixture object. A
        // test that stops at a failed assertion while its preamble is set would otherwise pass
        // that preamble on to the next one.
        popups::lifecycle::testing::reset();
        telegram::PageWarnings::channel().reset();
        scripts::catalog::testing::set_preamble("");
        platform::shell::testing::clear_global_app_handle();
        RunningAppOptions options = testing::tab_app_options();
        testing::add_messenger_overlay(options);
        // The tests measure gaps between events with the steady clock, so the application has to
        // run on real time as well.
        options.clock = runtime::real_clock();
        options.configure = [](platform::shell::Builder& builder) { dispatch::install(builder); };
        m_app.emplace(std::move(options));
        // Walks the enum by index, which relies on its values running from 0 to
        // telegram_event_count - 1 without gaps. A value with an empty front-end name has no event
        // to listen for and is passed over.
        for (std::size_t i = 0; i < telegram::telegram_event_count; ++i) {
            const auto name = telegram::frontend_event_name(static_cast<telegram::TelegramEventName>(i));
            if (name.empty()) continue;
            m_app->app().listen(
                std::string(name),
                [this](const platform::shell::EventDelivery& d) {
                    // Counted before the flag is looked at, so the flood test still gets its total
                    // while no payload is kept. Relaxed order is enough, because no other data is
                    // published through the counter; the queue has its mutex.
                    m_routed_count.fetch_add(1, std::memory_order_relaxed);
                    if (!m_keep_routed.load(std::memory_order_relaxed)) return;
                    std::lock_guard lock(m_mutex);
                    m_routed.push_back({std::string(d.name), d.payload});
                },
                std::string("messenger-overlay"));
        }
        // Last, so that the listeners are in place before a page can send its first event.
        m_engine = testing::start_chromium_engine(m_app->app());
    }

    void TearDown() override {
        if (!m_engine) return;
        // The application goes before the servers, so that pages still open do not lose their
        // server while they are being closed.
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, kMessengerWait);
        m_pages->stop();
        m_other->stop();
    }

    InvokeOutcome invoke(const std::string& command, Json args) { return m_app->invoke(command, std::move(args)); }
    template <class F>
    bool wait_until(F done, std::chrono::milliseconds timeout = kMessengerWait) {
        // Returns whether the condition came true in time. The condition can run many times, so it
        // should be cheap and take its own lock for shared state.
        return testing::wait_until(std::move(done), timeout);
    }
    // The first routed event of that name, waited for.
    std::optional<MessengerRouted> wait_routed(const std::string& name,
                                               std::chrono::milliseconds timeout = kMessengerWait) {
        std::optional<MessengerRouted> found;
        (void)wait_until(
            [&] {
                // The lock is held for one look at the queue and released between looks; otherwise
                // the listener could not add the event that is being waited for.
                std::lock_guard lock(m_mutex);
                auto it = std::find_if(m_routed.begin(), m_routed.end(),
                                       [&](const MessengerRouted& r) { return r.name == name; });
                if (it == m_routed.end()) return false;
                // Takes the match out and leaves the others in order: with ready, me, ready
                // queued, waiting for "me" leaves ready, ready. An event queued before the call
                // counts too, so a step that needs a fresh one empties the queue with
                // take_routed() first.
                found = std::move(*it);
                m_routed.erase(it);
                return true;
            },
            timeout);
        // Empty when the time ran out, which some tests expect and use as proof that no such event
        // came.
        return found;
    }
    std::vector<MessengerRouted> take_routed() {
        std::lock_guard lock(m_mutex);
        // Swaps in an empty queue under the lock, so an event that arrives meanwhile lands either
        // in the result or in the new queue and is not lost.
        return std::exchange(m_routed, {});
    }
    // Messages the engine's reader refused as too many or too large.
    std::size_t dropped_at_reader() {
        std::size_t n = 0;
        for (const auto& record : m_app->logs().records()) {
            const auto at = record.message.find("; ");
            // The count is read from the log text: the record must start with "a page message",
            // and the number is what follows the first "; ". Rewording that message changes what
            // this function finds.
            if (!record.message.starts_with("a page message") || at == std::string::npos) continue;
            // strtoul stops at the first character that is no digit and gives 0 when there is
            // none. Text that goes on with "3 " after the "; " adds 3, and text without a number
            // adds nothing.
            n += std::strtoul(record.message.c_str() + at + 2, nullptr, 10);
        }
        return n;
    }
    bool logged(std::string_view text) {
        for (const auto& record : m_app->logs().records()) {
            // Looks through the records of the whole log, so a line written by an earlier step of
            // the same test matches as well.
            if (record.message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    Json messenger_args(const std::string& url) {
        // The id is the one the other helpers and the scripts address, and "p1" is the profile
        // whose processes the renderer test looks up; they have to change together.
        return {{"id", "telegram"},
                {"url", url},
                {"profileId", "p1"},
                {"rect", {{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}}},
                {"scrollPos", {{"x", 0}, {"y", 0}}},
                {"scripts", {"telegramProbe"}}};
    }
    std::string sender(const cef::contract::PageServer& server, cef::contract::Query query) {
        // Tells the page the name of the bridge function to call, taken from the same constant the
        // application uses, so the two cannot drift apart.
        query.emplace_back("fn", std::string(cef::page_bridge_function));
        return server.url("/messenger/sender", query);
    }
    // Loads `url` in the messenger tab and waits for its page's hit.
    std::optional<std::string> run_sender(cef::contract::PageServer& server, const std::string& url) {
        // Cleared before the navigation; a hit left by the page before would otherwise end the
        // wait at once.
        server.clear_hits();
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(invoke("edit_browser_link", {{"id", "telegram"}, {"newUrl", url}}).value, Json());
        const auto hit = server.wait_for_hit("messenger", kMessengerWait);
        if (!hit) return std::nullopt;
        return hit->value;
    }
    InvokeOutcome request(Json request) {
        return invoke("execute_browser_script", {{"input", {{"target", "telegram"}, {"request", std::move(request)}}}});
    }

    // Declared first and so destroyed last, after the application and the engine that work in this
    // folder.
    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::unique_ptr<cef::contract::PageServer> m_pages;
    std::unique_ptr<cef::contract::PageServer> m_other;
    std::optional<RunningApp> m_app;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
    // Guards m_routed, which the listener fills and the test thread reads. The counter and the
    // flag below are atomic and need no lock.
    std::mutex m_mutex;
    std::vector<MessengerRouted> m_routed;
    // Every routed event counts; a flood keeps none of them.
    std::atomic<std::size_t> m_routed_count{0};
    // Switched off by the flood test alone. gtest builds a new fixture object for each test, so
    // nobody has to switch it on again.
    std::atomic<bool> m_keep_routed{true};
};

// The Overview's road: the front end asks, the page script answers through
// the bridge, the overlay hears it; the agent's read resolves its request.
TEST_F(MessengerOnChromiumTest, TheFixtureAnswersTheFrontEndAndTheAgent) {
    const auto url =
        m_pages->url("/messenger/fixture/index.html", {{"delay", "1200"}, {"signedIn", "777"}, {"dialogs", "2000"}});
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(url)).value, Json(true));
    // Asking starts after the page script has reported itself, so that a request finds it there to
    // answer.
    ASSERT_TRUE(wait_routed("telegram://ready"));

    ASSERT_EQ(request({{"type", "getMe"}}).value, Json());
    const auto me = wait_routed("telegram-response://me");
    ASSERT_TRUE(me);
    // The id given as signedIn in the address comes back through page, bridge and listener, as a
    // string and not as a number.
    EXPECT_EQ(me->payload, Json::parse(R"({"userId":"777"})"));

    ASSERT_EQ(request({{"type", "getAllChats"}}).value, Json());
    const auto all = wait_routed("telegram-response://all-chats");
    ASSERT_TRUE(all);
    // An account that is not signed in can be answered with a bare string, as with "me" below;
    // this check prints the start of such a payload before the fields are read.
    ASSERT_TRUE(all->payload.is_object()) << all->payload.dump().substr(0, 200);
    EXPECT_EQ(all->payload.value("authId", ""), "777");
    EXPECT_EQ(all->payload["chats"].size(), 2000u);

    auto& bridge = m_app->app().state<agent::bridge::AgentBridge>();
    // The bridge makes up the request id and hands it to this function, which has to put it into
    // the request, since the page's answer is matched by it. An error returned here means that no
    // answer will come.
    const auto answer = bridge.request_telegram([](const std::string& id) -> std::expected<void, std::string> {
        if (!scripts::execute_telegram_agent_request(telegram::agent_probe::ListChats{id, {{"", "777", "nobody"}}})) {
            return std::unexpected(std::string("the request was not sent"));
        }
        return {};
    });
    ASSERT_TRUE(answer) << answer.error().message;
    // The filter asks for "nobody", so the right answer is an empty list, although the same
    // fixture has just reported 2,000 chats to the front end.
    EXPECT_EQ(*answer, Json::parse(R"({"chats":[],"total":0})"));
    // The answered request must also have left the bridge's table of waiting ones.
    EXPECT_EQ(bridge.pending_count(), 0u);
}

// A new message in the web app becomes a notification in the queue.
TEST_F(MessengerOnChromiumTest, TheFixturesNewMessageReachesTheNotificationQueue) {
    namespace lifecycle = notifications::kinds::messenger::lifecycle;
    const platform::shell::AppHandle app = m_app->app();
    std::mutex seen_mutex;
    std::vector<lifecycle::NotificationEvent> seen;
    // The observer holds references to the two locals above, so it has to be taken off before they
    // go out of scope.
    lifecycle::testing::observe(app, [&](const lifecycle::NotificationEvent& event) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(event);
    });
    const auto url = m_pages->url("/messenger/fixture/index.html", {{"signedIn", "777"}});
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(url)).value, Json(true));
    ASSERT_TRUE(wait_routed("telegram://ready"));
    // The test's own hand in the page: the fixture's driver.
    store::execute_script_in_tab(
        testing::test_tabs(), "telegram",
        "__fixture.setPeer({_: 'user', id: 11, first_name: 'Ann'});"
        "__fixture.raise('history_multiappend', {_: 'message', mid: 100, date: Math.floor(Date.now() / 1000),"
        " peerId: 11, fromId: 11, pFlags: {unread: true}, message: 'hi </script>\u2028'});",
        "test://fixture");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(seen_mutex);
        return !seen.empty();
    }));
    // Taken off before the lock below is acquired, so that the list is no longer being added to
    // while its first entry is examined.
    lifecycle::testing::observe(app, {});
    std::lock_guard lock(seen_mutex);
    const auto* first = std::get_if<lifecycle::Notification>(&seen.front());
    ASSERT_NE(first, nullptr);
    // Made up of the account, the chat and the message: signedIn is 777, peerId is 11 and mid is
    // 100, which gives msg:777:11:100.
    EXPECT_EQ(first->input.key, "msg:777:11:100");
    EXPECT_EQ(first->input.peer_id, "11");
    EXPECT_EQ(first->input.auth_id, "777");
    EXPECT_EQ(first->input.message_id, 100);
    // A closing script tag and the line separator U+2028 can break text that is embedded in a
    // script; both must arrive unchanged.
    EXPECT_EQ(first->input.notification["displayBody"]["text"], Json("hi </script>\u2028"));
    lifecycle::testing::reset(app);
}

// A revoked session: signed out, twelve resets forwarded one by one 500 to
// 1,500 ms apart, and the page's storage and IndexedDB wiped once.
TEST_F(MessengerOnChromiumTest, ADeadSessionIsResetOnceWithTwelveSignals) {
    const auto url = m_pages->url("/messenger/fixture/index.html", {{"delay", "0"}, {"never", "1"}});
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(url)).value, Json(true));
    // There is no ready event to wait for yet, because this web app stays down until the script
    // below calls boot(). Requests seen by the server stand in for it, and the pause after them
    // gives the page time to run what it fetched.
    ASSERT_TRUE(wait_until([&] { return m_pages->requests().size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Storage and a database are filled first, so that there is something to wipe, and only then
    // is the session revoked and the app booted. The database is closed again, since an open
    // connection would block its deletion.
    store::execute_script_in_tab(testing::test_tabs(), "telegram",
                                 "(async () => {"
                                 " localStorage.setItem('session', '1');"
                                 " await new Promise((resolve) => { const r = indexedDB.open('tweb', 1);"
                                 "   r.onsuccess = () => { r.result.close(); resolve(); }; });"
                                 " __fixture.setMyId(7); __fixture.revokeSession(); __fixture.boot(); })()",
                                 "test://fixture");
    ASSERT_TRUE(wait_routed("telegram://ready"));
    ASSERT_TRUE(wait_routed("telegram-update://signed-out"));
    std::vector<std::chrono::steady_clock::time_point> resets;
    while (resets.size() < 12) {
        // A missing reset ends the loop after five seconds, and the size check below then reports
        // how many came.
        if (!wait_routed("telegram-update://reset", std::chrono::seconds(5))) break;
        resets.push_back(std::chrono::steady_clock::now());
    }
    ASSERT_EQ(resets.size(), 12u);
    // Twelve resets have eleven gaps. The times are those at which this thread picked the events
    // up, not those at which the page sent them.
    for (std::size_t i = 1; i < resets.size(); ++i) {
        SCOPED_TRACE(i);
        const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(resets[i] - resets[i - 1]);
        EXPECT_GE(apart, std::chrono::milliseconds(400));  // what the UI thread's timing allows
        EXPECT_LE(apart, std::chrono::milliseconds(1500));
    }
    // Two seconds is more than the longest gap allowed above, so a thirteenth reset in the same
    // rhythm would show.
    EXPECT_FALSE(wait_routed("telegram-update://reset", std::chrono::seconds(2)));
    // What the page keeps, told through its own bridge by the test's hand.
    store::execute_script_in_tab(testing::test_tabs(), "telegram",
                                 "(async () => window.__cefPageBridge.send('telegram', {event: 'updateMe', data:"
                                 " [localStorage.length, (await indexedDB.databases()).length]}))()",
                                 "test://fixture");
    const auto stored = wait_routed("telegram-update://me");
    ASSERT_TRUE(stored);
    // The first number is what is left in localStorage, the second the count of databases. The
    // updateMe event merely carries them, as its data is passed on as it is.
    EXPECT_EQ(stored->payload, Json::parse("[0,0]"));
}

// A tab that gets no animation frames (the engine sends none to a hidden
// one): the page script's fallback calls back all the same.
TEST_F(MessengerOnChromiumTest, WithoutEngineFramesTheFallbackCallsBack) {
    scripts::catalog::testing::set_preamble("  window.requestAnimationFrame = function () { return 1; };\n");
    const auto url = m_pages->url("/messenger/fixture/index.html", {{"signedIn", "777"}});
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(url)).value, Json(true));
    const auto ready = wait_routed("telegram://ready");
    // Cleared before the assertion, so that a failed wait does not leave it set.
    scripts::catalog::testing::set_preamble("");
    ASSERT_TRUE(ready);
    store::execute_script_in_tab(testing::test_tabs(), "telegram",
                                 "requestAnimationFrame(() => window.__cefPageBridge.send('telegram',"
                                 " {event: 'updateMe', data: window.__rafStats}));",
                                 "test://fixture");
    const auto stats = wait_routed("telegram-update://me");
    ASSERT_TRUE(stats);
    // That this event arrived already proves that a callback ran; the figures show by which way. A
    // missing field fails too: the defaults, 0 for the fallback and -1 for the native count, are
    // both wrong answers.
    EXPECT_GE(stats->payload.value("fallback", 0), 1) << stats->payload.dump();
    EXPECT_EQ(stats->payload.value("native", -1), 0) << stats->payload.dump();
}

// A web app that never comes up: after the page script's wait (its sixty
// polls run at 5 ms instead of 500 here) the front end's "me" is answered
// "unauthorized" all the same. The page tells the test when the wait ended.
TEST_F(MessengerOnChromiumTest, AWebAppThatNeverComesUpAnswersUnauthorized) {
    // Sixty polls of 500 ms would take 30 seconds, as long as the test's own wait; at 5 ms they
    // take about 0.3. Intervals of other lengths keep their time. The wrapped console.warn still
    // prints and, on the timeout message, sends an event the test can wait for. The outer braces
    // keep the two constants out of the page script's scope.
    scripts::catalog::testing::set_preamble(
        "  {\n"
        "    const every = window.setInterval;\n"
        "    window.setInterval = (f, ms, ...rest) => every(f, ms === 500 ? 5 : ms, ...rest);\n"
        "    const warn = console.warn;\n"
        "    console.warn = (...args) => {\n"
        "      warn.apply(console, args);\n"
        "      if (String(args[0]).endsWith('Telegram injection timeout')) {\n"
        "        window.__cefPageBridge.send('telegram', {event: 'updateMe', data: 'wait ended'});\n"
        "      }\n"
        "    };\n"
        "  }\n");
    const auto url = m_pages->url("/messenger/fixture/index.html", {{"never", "1"}});
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(url)).value, Json(true));
    const auto ended = wait_routed("telegram-update://me");
    scripts::catalog::testing::set_preamble("");
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->payload, Json("wait ended"));
    // Asked only after the wait has ended, so this checks the answer of a script that has given
    // up, not of one still polling.
    ASSERT_EQ(request({{"type", "getMe"}}).value, Json());
    const auto me = wait_routed("telegram-response://me");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->payload, Json("unauthorized"));
}

// Each block sends one kind of oversized, deep or rapid traffic and then, through small(), an
// ordinary message: surviving the bad input is not enough, the channel must still carry the next
// one.
TEST_F(MessengerOnChromiumTest, HostilePagesAreBoundedAndTheNextMessageWorks) {
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(sender(*m_pages, {{"mode", "idle"}}))).value, Json(true));
    ASSERT_TRUE(m_pages->wait_for_hit("messenger", kMessengerWait));
    const auto small = [&] {
        // Emptied first, or a chats event left over from the step before would pass for the answer
        // to this small message.
        take_routed();
        EXPECT_TRUE(run_sender(*m_pages, sender(*m_pages, {{"mode", "sized"}, {"bytes", "200"}})));
        return wait_routed("telegram-update://chats").has_value();
    };
    {
        SCOPED_TRACE("15 MiB is routed");
        take_routed();
        ASSERT_TRUE(
            run_sender(*m_pages, sender(*m_pages, {{"mode", "sized"}, {"bytes", std::to_string(15 * kMessengerMiB)}})));
        const auto chats = wait_routed("telegram-update://chats");
        ASSERT_TRUE(chats);
        // The title makes up nearly the whole message; the 100 bytes taken off leave room for the
        // JSON around it. A title cut short on the way would fail here.
        EXPECT_GT(chats->payload[0]["title"].get_ref<const std::string&>().size(), 15 * kMessengerMiB - 100);
    }
    {
        SCOPED_TRACE("17 MiB is dropped at the engine");
        take_routed();
        ASSERT_TRUE(
            run_sender(*m_pages, sender(*m_pages, {{"mode", "sized"}, {"bytes", std::to_string(17 * kMessengerMiB)}})));
        // The page reports its hit whether or not the message was accepted, so the drop itself is
        // read from the log.
        EXPECT_TRUE(wait_until([&] { return logged("was dropped (more than 16777216 bytes)"); }));
        EXPECT_TRUE(small());
    }
    {
        SCOPED_TRACE("100,000 levels deep");
        take_routed();
        // What becomes of the deep message is left open; the test asks that parsing it does not
        // bring the application down or block the channel.
        ASSERT_TRUE(run_sender(*m_pages, sender(*m_pages, {{"mode", "deep"}, {"depth", "100000"}})));
        EXPECT_TRUE(small());
    }
    {
        // Faster than the UI thread takes them: what waits stays within the
        // bounds (the reader drops the rest), and the tab goes on.
        SCOPED_TRACE("a burst of 15 MiB messages");
        // The steps of run_sender are written out here because 20 messages of 15 MiB, 300 MiB in
        // all, need a longer wait than it allows.
        take_routed();
        m_pages->clear_hits();
        EXPECT_EQ(invoke("edit_browser_link",
                         {{"id", "telegram"},
                          {"newUrl", sender(*m_pages, {{"mode", "burst"},
                                                       {"count", "20"},
                                                       {"bytes", std::to_string(15 * kMessengerMiB)}})}})
                      .value,
                  Json());
        ASSERT_TRUE(m_pages->wait_for_hit("messenger", std::chrono::seconds(120)));
        EXPECT_TRUE(wait_until(
            [&] {
                std::lock_guard lock(m_mutex);
                return m_routed.size() + dropped_at_reader() >= 20;
            },
            std::chrono::seconds(120)));
        // How many get through depends on the machine's speed, so the split is printed and not
        // asserted.
        std::fprintf(stderr, "burst: %zu of 20 routed\n", take_routed().size());
        EXPECT_TRUE(small());
    }
}

TEST_F(MessengerOnChromiumTest, AMillionSendsLeaveOtherTabsResponsive) {
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(sender(*m_pages, {{"mode", "idle"}}))).value, Json(true));
    ASSERT_TRUE(m_pages->wait_for_hit("messenger", kMessengerWait));
    ASSERT_EQ(invoke("create_browser_tab", {{"id", "other"},
                                            {"url", m_pages->url("/page")},
                                            {"profileId", "p1"},
                                            {"rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}},
                                            {"scrollPos", {{"x", 0}, {"y", 0}}}})
                  .value,
              Json(true));
    // The test's own bookkeeping must not be what slows the flood: the pipe's
    // trace of every message and a million kept payloads are left out.
    m_app->logs().ignore("brindlecourt_lib::platform::cef::chromium::pipe");
    m_keep_routed = false;
    // Both totals may already hold something from before, so the test works with differences from
    // here on.
    const std::size_t routed_before = m_routed_count.load();
    const std::uint64_t dropped_before = m_engine->dropped_page_messages();
    m_pages->clear_hits();
    const auto flood_started = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("edit_browser_link",
                     {{"id", "telegram"}, {"newUrl", sender(*m_pages, {{"mode", "flood"}, {"count", "1000000"}})}})
                  .value,
              Json());
    // While the flood runs, another tab's command is answered. The bound is
    // far above the few milliseconds this takes, so that only a command held
    // behind the flood fails it on a loaded machine; the figure is printed.
    std::chrono::milliseconds slowest{0};
    int asked = 0;
    std::optional<cef::contract::Hit> done;
    // A loaded two-core machine has taken six minutes for the page's loop.
    const auto deadline = flood_started + std::chrono::seconds(480);
    // The wait of up to 100 ms for the page's final hit also paces the loop, so that the other tab
    // is asked about ten times a second at most. At the deadline the loop ends with `done` empty,
    // and the assertion below fails.
    while (!(done = m_pages->wait_for_hit("messenger", std::chrono::milliseconds(100))) &&
           std::chrono::steady_clock::now() < deadline) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(invoke("get_browser_link", {{"id", "other"}}).value, Json(m_pages->url("/page")));
        slowest =
            std::max(slowest,
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
        ++asked;
    }
    ASSERT_TRUE(done);
    EXPECT_LT(slowest, std::chrono::seconds(5));
    // Every send is either routed to the overlay or counted as dropped at the
    // reader, once the queue drains.
    const auto accounted = [&] {
        // Reads two running totals one after the other while both may still grow, so it can lag a
        // little behind but does not run ahead.
        return (m_routed_count.load() - routed_before) + (m_engine->dropped_page_messages() - dropped_before);
    };
    // The limit counts from the start of the flood, not from here: if the page's loop took 480
    // seconds, 300 remain for the queue to drain.
    EXPECT_TRUE(wait_until([&] { return accounted() >= 1000000; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               flood_started + std::chrono::seconds(780) - std::chrono::steady_clock::now())));
    const auto drained_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_started).count();
    // Leaves time for an event too many to arrive, which the exact comparison below would then
    // catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t routed = m_routed_count.load() - routed_before;
    const std::uint64_t dropped = m_engine->dropped_page_messages() - dropped_before;
    std::size_t warnings = 0;
    for (const auto& record : m_app->logs().records())
        warnings += record.message.starts_with("a page message was dropped") ? 1 : 0;
    std::fprintf(stderr,
                 "flood: %s ms in the page, %d commands of another tab, the slowest %lld ms, %zu routed, %llu dropped "
                 "in %zu warnings\n",
                 done->value.c_str(), asked, static_cast<long long>(slowest.count()), routed,
                 static_cast<unsigned long long>(dropped), warnings);
    // Without this, a channel that dropped every message would pass the sum below.
    EXPECT_GT(routed, 0u);
    EXPECT_EQ(routed + dropped, 1000000u);
    // One warning a second at most, from the flood's start to the drain's end.
    EXPECT_LE(warnings, static_cast<std::size_t>(drained_s) + 2);
}

// The renderer killed while the page floods the channel and while it posts
// 10 MiB: nothing partial is handed on (no malformed event), the browser
// stays, and a reload primes the page again and the channel works.
TEST_F(MessengerOnChromiumTest, AKilledRendererLosesWholeMessagesOnlyAndTheReloadWorks) {
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(sender(*m_pages, {{"mode", "idle"}}))).value, Json(true));
    ASSERT_TRUE(m_pages->wait_for_hit("messenger", kMessengerWait));
    // Kept for comparison after each kill, to show that the tab still has the same browser and was
    // not given a new one.
    const auto browser = testing::test_tabs().tab_browser("telegram");
    ASSERT_TRUE(browser);
    const auto kill_renderers = [&] {
        const auto folder = paths::profile_path("p1");
        ASSERT_TRUE(folder);
        // Used as a process group id: the processes Chromium started for this profile are
        // recognised by their group, which keeps the search away from other browsers on the
        // machine.
        const pid_t group = m_engine->process_pid(*folder);
        int killed = 0;
        for (const auto& p : chromium::testing::all_processes()) {
            // Zombies and dead processes are passed over, as a kill would do nothing to them.
            // Without a valid group nothing matches, and the count check at the end fails.
            if (group <= 0 || p.pgrp != group || p.state == 'Z' || p.state == 'X') continue;
            // The arguments in this file are separated by zero bytes; the search covers the whole
            // string, so they do not cut it short.
            const auto cmd = chromium::testing::read_text("/proc/" + std::to_string(p.pid) + "/cmdline");
            if (cmd.find("--type=renderer") == std::string::npos) continue;
            // An assertion in a lambda leaves only the lambda, which is why the caller wraps the
            // call in ASSERT_NO_FATAL_FAILURE.
            ASSERT_EQ(::kill(p.pid, SIGKILL), 0);
            ++killed;
        }
        ASSERT_GT(killed, 0);
    };
    // Many small messages, then few large ones: at 10 MiB each stays under the size limit, so a
    // kill is likely to strike in the middle of one.
    const std::vector<cef::contract::Query> posts = {
        {{"mode", "flood"}, {"count", "1000000"}},
        {{"mode", "burst"}, {"count", "50"}, {"bytes", std::to_string(10 * kMessengerMiB)}},
    };
    for (const auto& post : posts) {
        SCOPED_TRACE(post[0].second);
        take_routed();
        EXPECT_EQ(invoke("edit_browser_link", {{"id", "telegram"}, {"newUrl", sender(*m_pages, post)}}).value, Json());
        // Killed once messages are coming.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(m_mutex);
            return !m_routed.empty();
        }));
        ASSERT_NO_FATAL_FAILURE(kill_renderers());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(testing::test_tabs().tab_browser("telegram"), browser);
        ASSERT_EQ(invoke("reload_page", {{"id", "telegram"}}).value, Json());
        // A fresh page after the reload sends a single known event, which shows that the new
        // renderer has the bridge function again.
        ASSERT_TRUE(
            run_sender(*m_pages, sender(*m_pages, {{"mode", "event"}, {"event", R"({"event":"updateReset"})"}})));
        EXPECT_TRUE(wait_routed("telegram-update://reset"));
    }
    // A message cut off by the kill and handed on all the same would fail to parse and leave this
    // text in the log.
    for (const auto& record : m_app->logs().records()) {
        EXPECT_EQ(record.message.find("malformed event"), std::string::npos) << record.message.substr(0, 200);
    }
}

TEST_F(MessengerOnChromiumTest, AnotherOriginInTheTabIsRefusedBothWays) {
    ASSERT_EQ(invoke("create_browser_tab", messenger_args(sender(*m_pages, {{"mode", "idle"}}))).value, Json(true));
    ASSERT_TRUE(m_pages->wait_for_hit("messenger", kMessengerWait));
    // The tab is created on the first server, and the log lines below show that the channel is
    // granted to that origin.
    const std::string pin = m_pages->origin();
    const std::string foreign = m_other->origin();
    struct Case {
        std::string name, event;
    };
    // One event for each receiver that a foreign page could try to reach: the agent's pending
    // requests, the notification queue and the front end.
    const std::vector<Case> cases = {
        {"agent answer", R"({"event":"agentResponse","data":{"requestId":"x","status":"ok"}})"},
        {"notification",
         R"({"event":"updateNotification","data":{"key":"k","peerId":"1","authId":"2","kind":"message","messageId":1,"notification":{}}})"},
        {"reset", R"({"event":"updateReset"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        take_routed();
        telegram::PageWarnings::channel().reset();
        // The hit proves that the foreign page did load and run, so an empty queue afterwards
        // cannot be put down to a page that never sent.
        ASSERT_TRUE(run_sender(*m_other, sender(*m_other, {{"mode", "event"}, {"event", c.event}})));
        EXPECT_TRUE(wait_until([&] {
            return logged(fmt::format("channel 'telegram' from '{}', granted to '{}', dropping", foreign, pin));
        }));
        EXPECT_TRUE(take_routed().empty());
    }
    // A request meanwhile runs nothing there. Between two documents the page
    // shows no origin at all (a loaded machine's case): that request is
    // dropped too, and the next one meets the other origin's page.
    const auto refused_there = [&] {
        return logged(
            fmt::format("execute_script_in_tab: tab 'telegram' shows '{}', not '{}'; dropping "
                        "'telegram://request/me'",
                        foreign, pin));
    };
    // Up to 20 tries with a second's wait after each. The command returns null for a dropped
    // request too, so the log is the one place where the refusal shows.
    for (int attempt = 0; attempt < 20 && !refused_there(); ++attempt) {
        EXPECT_EQ(request({{"type", "getMe"}}).value, Json());
        (void)wait_until(refused_there, std::chrono::seconds(1));
    }
    EXPECT_TRUE(refused_there());
    // A page of another origin in a frame of the pinned one: not the main frame.
    take_routed();
    // run_sender clears the hits of the server it is given, here the first. The frame reports to
    // the second, whose old hits would satisfy the wait below.
    m_other->clear_hits();
    ASSERT_TRUE(run_sender(
        *m_pages,
        sender(*m_pages, {{"mode", "idle"},
                          {"frame", sender(*m_other, {{"mode", "event"}, {"event", R"({"event":"updateReset"})"}})}})));
    ASSERT_TRUE(m_other->wait_for_hit("messenger", kMessengerWait));
    EXPECT_TRUE(wait_until([&] { return logged("channel 'telegram' from non-main frame, dropping"); }));
    EXPECT_TRUE(take_routed().empty());
    // Back on the pinned origin both directions work.
    take_routed();
    // The earlier refusals must not have cost the pinned origin its grant.
    ASSERT_TRUE(run_sender(*m_pages, sender(*m_pages, {{"mode", "event"}, {"event", R"({"event":"updateReset"})"}})));
    EXPECT_TRUE(wait_routed("telegram-update://reset"));
}

}  // namespace
}  // namespace bc::plugins::browser
