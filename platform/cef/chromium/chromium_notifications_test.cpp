// Web notifications of pages and service workers on Debian's Chromium, both
// binaries: what the page sees of the API, what the engine's notification
// observers hear, and what a hostile page cannot make of it.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "util/log_capture.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::chromium::notifications_test {
namespace {

using namespace std::chrono_literals;
using contract::PageServer;
namespace testing = chromium::testing;
using testing::eventually;

// Bounds each single wait, not a whole test: one with several waits that all run out takes a
// multiple of this before it ends.
constexpr auto k_wait = 30s;

// Collects the browsers in the order they are created, which is what lets the fixture find the one
// it just opened by its index. The creation callback and the test's polling may be on different
// threads, so the list is touched only under the mutex.
class Browsers final : public Client {
public:
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return m_life; }
    void created(const RefPtr<Browser>& b) {
        std::lock_guard lock(m_mutex);
        m_browsers.push_back(b);
    }
    // Null means not created yet, so a caller can poll an index before its browser exists.
    RefPtr<Browser> at(std::size_t i) {
        std::lock_guard lock(m_mutex);
        return i < m_browsers.size() ? m_browsers[i] : nullptr;
    }
    void forget() {
        std::lock_guard lock(m_mutex);
        m_browsers.clear();
    }

private:
    struct Life final : LifeSpanHandler {
        // The back pointer is plain because the owner already holds this handler in m_life; a
        // counted one would be a cycle that keeps both alive.
        explicit Life(Browsers* owner) : owner(owner) {}
        void on_after_created(const RefPtr<Browser>& b) override { owner->created(b); }
        Browsers* owner;
    };
    RefPtr<LifeSpanHandler> m_life = make_ref<Life>(this);
    std::mutex m_mutex;
    std::vector<RefPtr<Browser>> m_browsers;
};

// What the observer heard, copied (the engine's object lives for the call only).
class Heard final : public WebNotificationObserver {
public:
    void on_notification_received(const WebNotification* n) override {
        // A fatal assertion leaves only this callback: a null is recorded as a failure and not
        // dereferenced, while the test's own thread goes on.
        ASSERT_NE(n, nullptr);
        std::lock_guard lock(m_mutex);
        m_heard.push_back(*n);
    }
    void on_notification_closed(const WebNotification& n) override {
        std::lock_guard lock(m_mutex);
        m_closed.push_back(n.id);
    }
    // Returns a copy taken under the lock, so a caller can index it while more notifications
    // arrive.
    std::vector<WebNotification> all() {
        std::lock_guard lock(m_mutex);
        return m_heard;
    }
    std::vector<std::string> closed() {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::size_t count() { return all().size(); }
    // Counts from one: wait_for(1) waits for a first notification and returns all()[0], so n must
    // be at least 1. The list only grows, which is why the second copy, taken after the wait,
    // still holds the n-th entry. Nothing within k_wait gives nullopt, which the tests assert on
    // before they read fields.
    std::optional<WebNotification> wait_for(std::size_t n) {
        if (!eventually([&] { return count() >= n; }, k_wait)) return std::nullopt;
        return all()[n - 1];
    }

private:
    std::mutex m_mutex;
    std::vector<WebNotification> m_heard;
    std::vector<std::string> m_closed;
};

// Wall-clock milliseconds since the epoch, the scale of a notification's timestamp; a steady clock
// has another zero and could not be compared with it.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Raises one notification and reads what the page saw of it.
constexpr std::string_view k_raise = R"JS(new Promise(done => {
  const seen = [];
  const n = new Notification(TITLE, {body: 'the body', tag: TAG});
  n.onshow = () => { seen.push('show'); n.close(); };
  n.onclose = () => { seen.push('close'); done(Notification.permission + ' ' + seen.join(',')); };
  n.onerror = () => done(Notification.permission + ' error');
}))JS";

// The fixture's worker registered and active (its scope does not hold the page).
constexpr std::string_view k_registered = R"JS((async () => {
  const reg = await navigator.serviceWorker.register('/notifications/worker.js');
  const worker = reg.installing || reg.waiting || reg.active;
  if (worker.state !== 'activated') {
    await new Promise(r => worker.addEventListener('statechange', () => worker.state === 'activated' && r()));
  }
  return reg;
})())JS";

// Both arguments are JavaScript expressions, not plain text, so a literal brings its own quotes:
// raise("'Hello'") yields new Notification('Hello', ...) with the tag ''. The title goes in first
// and the search for TAG then starts from the top, so a title expression must not contain those
// three letters. Each placeholder must occur in k_raise, or replace throws on the failed search.
std::string raise(std::string_view title_js, std::string_view tag_js = "''") {
    std::string script(k_raise);
    script.replace(script.find("TITLE"), 5, title_js);
    script.replace(script.find("TAG"), 3, tag_js);
    return script;
}

// Runs each test against one Chromium binary, the parameter, with its own page server, cache
// directory and engine. The test body stays on its own thread; work on windows, contexts and
// settings goes through on_ui, and what comes back is polled for.
class ChromiumNotificationsTest : public testing::ChromiumFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ChromiumFixture::SetUp();
        // A skip here still runs TearDown, and so does a failed assertion further down, so
        // TearDown has to cope with an engine that was never made.
        if (::access(GetParam(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Debug);
        auto server = PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_server = std::move(*server);
        m_root = m_dir / "cache";
        std::filesystem::create_directories(m_root);
        ChromiumEngineSettings settings = engine_settings(m_root, GetParam());
        m_engine = ChromiumEngine::standalone(runtime::real_clock(), settings);
        ASSERT_TRUE(install_engine(m_engine));
        on_ui([&] {
            // The manager is to be had on the UI thread only. The registration it returns is kept
            // in a member so that the observer goes on hearing until TearDown lets it go.
            auto manager = cef_notification_manager_get_global();
            ASSERT_TRUE(manager);
            m_registration = manager->add_observer(m_heard);
        });
        // An assertion that fails inside the lambda returns from the lambda alone; this one ends
        // the set-up itself.
        ASSERT_TRUE(m_registration);
        m_page = m_server->url("/page", {{"title", "notifying"}});
        m_origin = m_server->origin();
    }
    // The order matters: windows close first, the wait lets their browsers really end, then the
    // fixture's references go on the UI thread, and only then does the engine shut down. The
    // server outlives the engine, so pages have it until they are gone.
    void TearDown() override {
        if (m_engine) {
            if (HasFailure()) {
                // The engine's debug log is printed for a failed test only, and before the closing
                // below adds its own records.
                for (const auto& r : m_logs->records()) std::fprintf(stderr, "log: %s\n", r.message.c_str());
            }
            on_ui([&] {
                for (auto& w : m_windows) w->close();
            });
            EXPECT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_wait));
            on_ui([&] {
                m_windows.clear();
                m_contexts.clear();
                m_browsers->forget();
                m_registration.reset();
            });
            // An empty turn on the UI thread, after the releases above and before the shutdown,
            // for work they may have queued there.
            on_ui([] {});
            m_engine->shutdown();
            uninstall_engine();
            // Read after the shutdown but before the reset, since the figures come from the
            // engine. The test body's local references are already gone at this point, so an
            // object still counted was kept by something else.
            const auto counts = m_engine->counts();
            m_engine.reset();
            EXPECT_EQ(counts.objects, 0u);
        }
        m_server.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        ChromiumFixture::TearDown();
    }

    template <class F>
    void on_ui(F&& fn) {
        testing::run_on_ui(*m_engine, std::forward<F>(fn));
    }
    // A profile whose site holds `setting` for notifications (none: never set).
    RefPtr<RequestContext> context(const std::string& name, std::optional<int> setting) {
        // The name becomes a directory below the cache root, so two names give two separate
        // profiles. The setting is applied only once the context reports ready. nullopt leaves the
        // site without any stored setting, which the tests keep apart from a stored "ask".
        auto waiter = make_ref<testing::ContextReady>();
        RefPtr<RequestContext> out;
        on_ui([&] {
            RequestContextSettings settings;
            settings.cache_path = (m_root / name).string();
            out = cef_request_context_create_context(settings, waiter);
            // Held until TearDown, so the profile does not depend on how long the test keeps its
            // own reference.
            m_contexts.push_back(out);
        });
        EXPECT_TRUE(waiter->wait(k_wait));
        if (setting) set(out, *setting);
        return out;
    }
    void set(const RefPtr<RequestContext>& ctx, int setting) {
        // The page's address stands for its site: a page at another query string and the workers
        // under another path are governed by the same setting in the tests below.
        on_ui([&] { EXPECT_TRUE(ctx->set_content_setting(m_page, m_page, 5, setting)); });
    }
    RefPtr<Browser> open(const RefPtr<RequestContext>& ctx, const std::string& url) {
        // The index is taken before the window opens: the first call waits for browser 0, the
        // second for browser 1. This holds while calls come one after another and each opens
        // exactly one browser.
        const std::size_t index = m_opened++;
        on_ui([&] {
            auto window = testing::open_browser_window(RefPtr<Client>(m_browsers.get()), url, ctx);
            ASSERT_TRUE(window);
            m_windows.push_back(window);
        });
        // Also the way out when the window was not made, since the assertion in the lambda ends
        // only the lambda. Callers assert on the null.
        if (!eventually([&] { return m_browsers->at(index) != nullptr; }, k_wait)) return nullptr;
        // Created is not loaded: wait for the page's own document.
        auto b = m_browsers->at(index);
        EXPECT_TRUE(eventually([&] { return evaluate(b, "document.readyState") == "complete"; }, k_wait));
        return b;
    }
    // For an expression that is a promise the result is what it resolves to, so whole scripts such
    // as k_raise can be compared with a string.
    Json evaluate(const RefPtr<Browser>& browser, const std::string& expression) {
        return testing::evaluate_in_page(*m_engine, browser, expression, k_wait);
    }
    // The fixture's page open in `ctx`, and the engine's notification manager.
    std::pair<RefPtr<Browser>, RefPtr<NotificationManager>> page_and_manager(const RefPtr<RequestContext>& ctx) {
        RefPtr<NotificationManager> manager;
        // Fetched on the UI thread, where alone it is not null; the tests then call
        // notification_action on it from their own thread.
        on_ui([&] { manager = cef_notification_manager_get_global(); });
        return {open(ctx, m_page), manager};
    }
    // Counts records, not occurrences: a message that holds the text twice adds one.
    std::size_t logged(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& r : m_logs->records()) n += r.message.find(text) != std::string::npos;
        return n;
    }
    // Registers the fixture's worker and has it show {title, options}.
    Json worker_shows(const RefPtr<Browser>& b, const std::string& title) {
        // The listener is in place before the message is posted, so the worker's answer cannot be
        // missed, and once keeps a later message from being taken for it. The page lies outside
        // the worker's scope and has no controller, hence reg.active. Dumping the title as JSON
        // makes it a quoted script literal; the doubled braces are single ones after formatting.
        return evaluate(b, fmt::format(R"JS({}.then(reg => new Promise(r => {{
  navigator.serviceWorker.addEventListener('message', e => r(e.data), {{once: true}});
  reg.active.postMessage({{title: {}, options: {{body: 'from the worker'}}}});
}})))JS",
                                       k_registered, json::dump(Json(title))));
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::unique_ptr<PageServer> m_server;
    std::filesystem::path m_root;
    std::shared_ptr<ChromiumEngine> m_engine;
    RefPtr<Browsers> m_browsers = make_ref<Browsers>();
    RefPtr<Heard> m_heard = make_ref<Heard>();
    RefPtr<Registration> m_registration;
    std::vector<RefPtr<Window>> m_windows;
    std::vector<RefPtr<RequestContext>> m_contexts;
    std::size_t m_opened = 0;
    std::string m_page, m_origin;
};

// Follows one notification from the page's constructor to the observer, then checks ids against
// tags and the API's errors.
TEST_P(ChromiumNotificationsTest, APageNotificationReachesTheObserverWithItsFieldsAndThePageSeesTheStandardApi) {
    auto ctx = context("p", kContentSettingAllow);
    auto b = open(ctx, m_page);
    ASSERT_TRUE(b);
    // The binding must already be off the global object when a page's script can look for it.
    EXPECT_EQ(evaluate(b, "typeof __bcNotify"), "undefined");
    // Taken before the raise; with a second reading after it, this brackets the timestamp without
    // assuming how long the page took.
    const auto before = now_ms();
    // The script closes the notification from its show handler and answers from its close handler,
    // so this one string proves the permission and both events in their order.
    EXPECT_EQ(evaluate(b, raise("'Hello'")), "granted show,close");
    const auto n = m_heard->wait_for(1);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->origin, m_origin);
    EXPECT_EQ(n->title, "Hello");
    EXPECT_EQ(n->body, "the body");
    EXPECT_EQ(n->document_url, m_page);
    EXPECT_EQ(n->service_worker_scope, "");
    EXPECT_EQ(n->browser_id, b->identifier());
    EXPECT_GE(n->timestamp, static_cast<double>(before));
    EXPECT_LE(n->timestamp, static_cast<double>(now_ms()));
    EXPECT_FALSE(n->id.empty());
    // A tag names the notification a later one replaces; untagged ones are each new.
    EXPECT_EQ(evaluate(b, raise("'Again'", "'t1'")), "granted show,close");
    EXPECT_EQ(evaluate(b, raise("'Third'", "'t1'")), "granted show,close");
    EXPECT_EQ(evaluate(b, raise("'Fourth'")), "granted show,close");
    ASSERT_TRUE(m_heard->wait_for(4));
    const auto all = m_heard->all();
    // Entries 1 and 2 are 'Again' and 'Third', both tagged t1: the id is shared although the first
    // of them was closed before the second was raised. Entries 0 and 3 have no tag and must
    // differ.
    EXPECT_EQ(all[1].id, all[2].id);
    EXPECT_NE(all[0].id, all[3].id);
    EXPECT_NE(all[0].id, all[1].id);
    // The API's own rules.
    EXPECT_EQ(evaluate(b, "Notification.requestPermission()"), "granted");
    // The title is required, so a call without arguments throws instead of making an untitled
    // notification.
    EXPECT_EQ(evaluate(b, "(() => { try { new Notification(); return 'made'; } catch (e) { return e.name; } })()"),
              "TypeError");
    // renotify asks for a fresh alert on replacement, which means nothing without a tag to replace
    // by, so the standard makes it an error.
    EXPECT_EQ(evaluate(b,
                       "(() => { try { new Notification('x', {renotify: true}); return 'made'; }"
                       " catch (e) { return e.name; } })()"),
              "TypeError");
    EXPECT_EQ(evaluate(b,
                       "(() => { const n = new Notification('t', {body: 'b', data: {a: 1}}); n.close();"
                       " return [n.title, n.body, n.data.a, n instanceof EventTarget,"
                       " Object.prototype.toString.call(n)].join(); })()"),
              "t,b,1,true,[object Notification]");
}

// Tries the three ways to raise one (the constructor, the page's registration and the worker
// itself) under each setting that is not a grant, and expects each to fail in its own standard
// way.
TEST_P(ChromiumNotificationsTest, ADeniedOrUnansweredPermissionRaisesNothing) {
    struct Case {
        const char* name;
        std::optional<int> setting;
        const char* permission;
    };
    // A stored "ask" and no setting at all must look the same to a page: "default", not "denied".
    const Case cases[] = {
        {"blocked", kContentSettingBlock, "denied"},
        {"asked, no answer", kContentSettingAsk, "default"},
        {"never set", std::nullopt, "default"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh profile per case (p0, p1, p2), so neither a setting nor a registered worker
        // carries over from the case before.
        auto ctx = context(fmt::format("p{}", i++), c.setting);
        auto b = open(ctx, m_page);
        ASSERT_TRUE(b);
        EXPECT_EQ(evaluate(b, "Notification.permission"), c.permission);
        EXPECT_EQ(evaluate(b, raise("'no'")), std::string(c.permission) + " error");
        EXPECT_EQ(evaluate(b, "Notification.requestPermission()"), c.permission);
        // Both outcomes become a value: "shown" if it resolves, else the error's name. A rejection
        // is thereby compared like any other result.
        EXPECT_EQ(evaluate(b, std::string(k_registered) + ".then(r => r.showNotification('no'))"
                                                          ".then(() => 'shown', e => e.name)"),
                  "TypeError");
        EXPECT_EQ(worker_shows(b, "no"),
                  "error:Failed to execute 'showNotification' on 'ServiceWorkerRegistration': "
                  "No notification permission has been granted for this origin.");
    }
    // Silence cannot be waited for, so a fixed pause gives a stray report of the nine attempts
    // time to arrive before the count is read.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_heard->count(), 0u);
}

TEST_P(ChromiumNotificationsTest, APermissionGivenWhileThePageIsOpenHoldsAtOnceAndForItsNextDocument) {
    auto ctx = context("p", kContentSettingAsk);
    auto b = open(ctx, m_page);
    ASSERT_TRUE(b);
    EXPECT_EQ(evaluate(b, "Notification.permission"), "default");
    set(ctx, kContentSettingAllow);
    // Polled, because the change has to travel from the engine into the open document; nothing is
    // reloaded here.
    EXPECT_TRUE(eventually([&] { return evaluate(b, "Notification.permission") == "granted"; }, k_wait));
    EXPECT_EQ(evaluate(b, raise("'now'")), "granted show,close");
    ASSERT_TRUE(m_heard->wait_for(1));
    // The next document reads it in its first script already.
    const std::string marked = m_server->url("/page", {{"title", "next"}});
    on_ui([&] { b->main_frame()->load_url(marked); });
    // The title tells the documents apart: until it changes, an evaluation may still run in the
    // old page, which has the grant already and would prove nothing.
    EXPECT_TRUE(eventually([&] { return evaluate(b, "document.title") == "next"; }, k_wait));
    // Read once and not polled, since a new document has to start with the right answer.
    EXPECT_EQ(evaluate(b, "Notification.permission"), "granted");
    set(ctx, kContentSettingBlock);
    EXPECT_TRUE(eventually([&] { return evaluate(b, "Notification.permission") == "denied"; }, k_wait));
    EXPECT_EQ(evaluate(b, raise("'late'")), "denied error");
    std::this_thread::sleep_for(200ms);
    // Still only 'now'; the attempt made after the block left no trace.
    EXPECT_EQ(m_heard->count(), 1u);
}

TEST_P(ChromiumNotificationsTest, AServiceWorkerNotificationReachesTheObserverWithItsScope) {
    auto ctx = context("p", kContentSettingAllow);
    auto b = open(ctx, m_page);
    ASSERT_TRUE(b);
    EXPECT_EQ(worker_shows(b, "From the worker"), "shown");
    const auto n = m_heard->wait_for(1);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->title, "From the worker");
    EXPECT_EQ(n->body, "from the worker");
    EXPECT_EQ(n->origin, m_origin);
    // A worker registered without a scope gets its script's directory, here that of
    // /notifications/worker.js.
    EXPECT_EQ(n->service_worker_scope, m_origin + "/notifications/");
    // A service worker belongs to no tab, so there is no browser to name.
    EXPECT_EQ(n->browser_id, 0);
    EXPECT_EQ(n->source_type, 1);
    // The page shows one through the same registration: its browser raised it.
    EXPECT_EQ(evaluate(b, std::string(k_registered) + ".then(r => r.showNotification('From the page'))"
                                                      ".then(() => 'shown')"),
              "shown");
    const auto page = m_heard->wait_for(2);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title, "From the page");
    EXPECT_EQ(page->service_worker_scope, m_origin + "/notifications/");
    EXPECT_EQ(page->browser_id, b->identifier());
}

TEST_P(ChromiumNotificationsTest, HostileTextsAreCutToValidTextAndAFloodIsThrottledWithOneWarning) {
    auto ctx = context("p", kContentSettingAllow);
    auto b = open(ctx, m_page);
    ASSERT_TRUE(b);
    // A mebibyte of text with lone surrogates on both sides of the cut.
    EXPECT_EQ(evaluate(b, raise("'\\uD800a\\uDC00' + 'x'.repeat(4092) + '\\uD83D' + 'y'.repeat(1 << 20)")),
              "granted show,close");
    const auto n = m_heard->wait_for(1);
    ASSERT_TRUE(n);
    EXPECT_TRUE(util::text::is_valid_utf8(n->title));
    // Each lone surrogate has become U+FFFD, three bytes in UTF-8. The literal is split before 'a'
    // because that letter is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(n->title,
              "\xEF\xBF\xBD"
              "a\xEF\xBF\xBD" +
                  std::string(4092, 'x') + "\xEF\xBF\xBD");
    // A burst of 200: the bucket's five and what a second refills, one warning.
    std::this_thread::sleep_for(1100ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(evaluate(b, "(() => { for (let i = 0; i < 200; i++) new Notification('flood ' + i); return 'sent'; })()"),
              "sent");
    std::this_thread::sleep_for(500ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Without the long-titled notification from before the burst.
    const auto flooded = m_heard->count() - 1;
    EXPECT_GE(flooded, 5u);
    // Five at once, five for each second since the start, and one for rounding: over 0.6 seconds
    // at most 5 + 3 + 1 = 9 of the 200 may come through.
    EXPECT_LE(static_cast<double>(flooded), 5 + 5 * seconds + 1);
    // Well over a hundred were dropped, yet the log holds a single record of it.
    EXPECT_EQ(logged("raises more than 5 notifications a second"), 1u);
    // The page itself and another tab are not held up.
    EXPECT_EQ(evaluate(b, "1 + 1"), 2);
    // Same profile and same site, so only a limit kept per browser lets this tab through.
    auto other = open(ctx, m_page);
    ASSERT_TRUE(other);
    const auto heard = m_heard->count();
    EXPECT_EQ(evaluate(other, raise("'other tab'")), "granted show,close");
    ASSERT_TRUE(m_heard->wait_for(heard + 1));
    // The count before the raise is also the zero-based index of the next entry.
    EXPECT_EQ(m_heard->all()[heard].title, "other tab");
}

// A page's notification that records what it heard in window.heard[title].
constexpr std::string_view k_kept = R"JS(((title) => {
  window.heard = window.heard || {};
  const seen = window.heard[title] = [];
  const n = new Notification(title);
  window.kept = window.kept || {};
  window.kept[title] = n;
  n.onclick = e => seen.push('click' + (navigator.userActivation.isActive ? '+gesture' : ''));
  n.addEventListener('close', () => seen.push('close'));
  n.onshow = () => seen.push('show');
  return 'raised';
}))JS";

TEST_P(ChromiumNotificationsTest, ThePersonsClickAndCloseReachThePageAndThePagesCloseReachesTheObserver) {
    auto ctx = context("p", kContentSettingAllow);
    const auto [b, manager] = page_and_manager(ctx);
    ASSERT_TRUE(b && manager);
    const auto heard = [&](const char* title) {
        // The fallback to an empty list gives "" for a title that was never raised, instead of a
        // script error.
        return evaluate(b, fmt::format("(window.heard[{}] || []).join()", json::dump(Json(title))));
    };
    struct Case {
        const char* title;
        std::vector<NotificationAction> actions;
        const char* seen;
    };
    const Case cases[] = {
        {"clicked", {NotificationAction::Click}, "show,click+gesture"},
        {"closed", {NotificationAction::Close}, "show,close"},
        {"clicked, then closed", {NotificationAction::Click, NotificationAction::Close}, "show,click+gesture,close"},
        // Once closed it is gone: nothing more reaches the page.
        {"closed twice",
         {NotificationAction::Close, NotificationAction::Close, NotificationAction::Click},
         "show,close"},
    };
    std::size_t raised = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(evaluate(b, fmt::format("{}({})", k_kept, json::dump(Json(c.title)))), "raised");
        // The observer's list runs on through all cases, so the position to wait for does too.
        const auto n = m_heard->wait_for(++raised);
        ASSERT_TRUE(n);
        // Acting only after show has been heard fixes the start of the sequence the case expects.
        EXPECT_TRUE(eventually([&] { return heard(c.title) == "show"; }, k_wait));
        for (const auto action : c.actions) manager->notification_action(n->origin, n->id, action);
        EXPECT_TRUE(eventually([&] { return heard(c.title) == c.seen; }, k_wait)) << heard(c.title);
    }
    // Another origin's id, or an unknown one, reaches nobody.
    EXPECT_EQ(evaluate(b, fmt::format("{}('foreign')", k_kept)), "raised");
    const auto foreign = m_heard->wait_for(++raised);
    ASSERT_TRUE(foreign);
    // A click let through by either call would stand between show and close in the record compared
    // further down.
    manager->notification_action("http://127.0.0.2:1", foreign->id, NotificationAction::Click);
    manager->notification_action(foreign->origin, "n999999", NotificationAction::Click);
    // The page's own close() tells the observers once, and fires close.
    EXPECT_TRUE(m_heard->closed().empty());
    EXPECT_EQ(evaluate(b, "window.kept.foreign.close(); window.kept.foreign.close(); 'closed'"), "closed");
    EXPECT_TRUE(eventually([&] { return m_heard->closed().size() == 1; }, k_wait));
    EXPECT_EQ(m_heard->closed(), std::vector<std::string>{foreign->id});
    EXPECT_TRUE(eventually([&] { return heard("foreign") == "show,close"; }, k_wait)) << heard("foreign");
    // A person's close of one the page closed already finds nothing.
    manager->notification_action(foreign->origin, foreign->id, NotificationAction::Close);
    // A round trip through the page, in which an event sent by mistake could still arrive before
    // the record is read again.
    EXPECT_EQ(evaluate(b, "1 + 1"), 2);
    EXPECT_EQ(heard("foreign"), "show,close");
    EXPECT_EQ(m_heard->closed().size(), 1u);
}

TEST_P(ChromiumNotificationsTest, AServiceWorkersNotificationsAreListedAndItsWorkerHearsTheClickAndTheClose) {
    auto ctx = context("p", kContentSettingAllow);
    const auto [b, manager] = page_and_manager(ctx);
    ASSERT_TRUE(b && manager);
    // What the worker tells the page, collected.
    EXPECT_EQ(evaluate(b,
                       "window.told = []; navigator.serviceWorker.addEventListener('message',"
                       " e => String(e.data).includes(':') && window.told.push(e.data)); 'listening'"),
              "listening");
    // A is raised by the page and B by the worker, through one registration, so the lists below
    // must join both sources.
    EXPECT_EQ(evaluate(b, std::string(k_registered) +
                              ".then(r => r.showNotification('A', {tag: 'a', data: {k: 1}})).then(() => 'shown')"),
              "shown");
    EXPECT_EQ(worker_shows(b, "B"), "shown");
    const auto a = m_heard->wait_for(1);
    const auto bee = m_heard->wait_for(2);
    ASSERT_TRUE(a && bee);
    // Asks the worker for its own list, as titles joined by commas. An empty tag lists all of
    // them.
    const auto list = [&](const char* tag) {
        return evaluate(b, fmt::format(R"JS({}.then(reg => new Promise(r => {{
  navigator.serviceWorker.addEventListener('message', e => r(e.data), {{once: true}});
  reg.active.postMessage({{list: {}}});
}})))JS",
                                       k_registered, json::dump(Json(tag))));
    };
    // The page's own list and its worker's see both, in order; a tag filters.
    EXPECT_EQ(evaluate(b, std::string(k_registered) +
                              ".then(r => r.getNotifications()).then(all => all.map(n => n.title + ':' +"
                              " JSON.stringify(n.data) + ':' + (n instanceof Notification)).join())"),
              "A:{\"k\":1}:true,B:null:true");
    EXPECT_EQ(list(""), "A,B");
    EXPECT_EQ(list("a"), "A");
    // The person's click reaches the worker's notificationclick, which closes it.
    manager->notification_action(a->origin, a->id, NotificationAction::Click);
    EXPECT_TRUE(eventually([&] { return evaluate(b, "window.told.join()") == "click:A:{\"k\":1}"; }, k_wait))
        << evaluate(b, "window.told.join()");
    // The click's handler closes A in the worker, so that is the worker's doing and is reported to
    // the observer.
    EXPECT_TRUE(eventually([&] { return m_heard->closed() == std::vector<std::string>{a->id}; }, k_wait));
    EXPECT_EQ(list(""), "B");
    // The person's close: notificationclose, and it is no longer listed.
    manager->notification_action(bee->origin, bee->id, NotificationAction::Close);
    EXPECT_TRUE(eventually([&] { return evaluate(b, "window.told.join()") == "click:A:{\"k\":1},close:B"; }, k_wait))
        << evaluate(b, "window.told.join()");
    EXPECT_EQ(list(""), "");
    // A closed one's close() from the page finds nothing more.
    EXPECT_EQ(m_heard->closed().size(), 1u);
    // A flood of lists: every call settles, and the page goes on.
    EXPECT_EQ(evaluate(b, std::string(k_registered) +
                              ".then(r => Promise.all(Array.from({length: 300}, () => r.getNotifications())))"
                              ".then(all => all.length)"),
              300);
    EXPECT_EQ(evaluate(b, "1 + 1"), 2);
}

TEST_P(ChromiumNotificationsTest, ADedicatedWorkersNotificationIsItsPagesAndHearsThePersonsClick) {
    auto ctx = context("p", kContentSettingAllow);
    const auto [b, manager] = page_and_manager(ctx);
    ASSERT_TRUE(b && manager);
    // A dedicated worker counts as part of its page: the checks below expect the page's browser
    // and no scope, unlike a service worker's.
    EXPECT_EQ(evaluate(b,
                       "window.told = []; window.w = new Worker('/notifications/dedicated.js');"
                       " w.onmessage = e => window.told.push(e.data); w.postMessage('From a worker'); 'started'"),
              "started");
    const auto n = m_heard->wait_for(1);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->title, "From a worker");
    EXPECT_EQ(n->body, "from a worker");
    EXPECT_EQ(n->origin, m_origin);
    EXPECT_EQ(n->browser_id, b->identifier());
    EXPECT_EQ(n->service_worker_scope, "");
    EXPECT_TRUE(eventually([&] { return evaluate(b, "window.told.join()") == "show"; }, k_wait));
    manager->notification_action(n->origin, n->id, NotificationAction::Click);
    manager->notification_action(n->origin, n->id, NotificationAction::Close);
    EXPECT_TRUE(eventually([&] { return evaluate(b, "window.told.join()") == "show,click,close"; }, k_wait))
        << evaluate(b, "window.told.join()");
    // Blocked, a worker raises nothing.
    set(ctx, kContentSettingBlock);
    // A new worker rather than the running one, so this covers the permission a worker finds when
    // it starts after the block. The record is emptied first, leaving just this worker's answer.
    EXPECT_EQ(evaluate(b,
                       "window.told = []; const v = new Worker('/notifications/dedicated.js');"
                       " v.onmessage = e => window.told.push(e.data); v.postMessage('no'); 'started'"),
              "started");
    EXPECT_TRUE(eventually([&] { return evaluate(b, "window.told.join()") == "error"; }, k_wait));
    EXPECT_EQ(m_heard->count(), 1u);
}

// Test names may hold only letters, digits and underscores, so the paths cannot serve as names and
// the index picks one. A third binary needs a name of its own here, as duplicates are refused.
INSTANTIATE_TEST_SUITE_P(BothBinaries, ChromiumNotificationsTest,
                         ::testing::Values("/usr/lib/chromium/chromium-headless-shell", "/usr/lib/chromium/chromium"),
                         [](const auto& info) { return info.index == 0 ? "HeadlessShell" : "Chromium"; });

}  // namespace
}  // namespace bc::platform::cef::chromium::notifications_test
