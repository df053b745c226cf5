// Logins in pages on Debian's Chromium: a sign-in page on the loopback
// server; the login handler hears of its form, of the focus of its user
// name (with the field's place) and of the login leaving the page, by a
// submit or by a typed password and a navigation; fills go only into the
// top document's own visible fields; the page's scripts see none of it; and
// hostile pages are bounded.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::chromium {
namespace {
namespace logins_on_chromium {

using namespace std::chrono_literals;
using contract::PageServer;
using testing::eventually;

// The limit for each wait on the browser, the page servers or a fill's answer.
constexpr auto k_wait = 30s;

// What the watch told, in order, as text. Any thread.
class Logins final : public LoginHandler {
public:
    // The line is added before the lock is taken here, because add() locks the same mutex and
    // std::mutex cannot be locked twice by one thread.
    void on_login_form_seen(const RefPtr<Browser>&, std::string_view origin, std::int64_t form) override {
        add(fmt::format("form {} {}", origin, form));
        std::lock_guard lock(m_mutex);
        m_form = form;
    }
    // The place is written as x, y, width and height, the order in which the focus check rebuilds
    // the line from the page's own layout.
    void on_login_field_focused(const RefPtr<Browser>&, std::string_view origin, std::int64_t form, Rect r) override {
        add(fmt::format("focus {} {} {} {} {} {}", origin, form, r.x, r.y, r.width, r.height));
    }
    // `{:?}` quotes and escapes both texts, so an empty name, a space or a quote inside a password
    // stays visible and the two cannot run into each other.
    void on_login_submitted(const RefPtr<Browser>&, std::string_view origin, std::string_view user,
                            std::string_view password) override {
        add(fmt::format("login {} {:?} {:?}", origin, user, password));
    }
    // Hands out a copy and leaves the list as it is, so a wait can poll it again and again before
    // take() empties it.
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // Empties the list in the same locked step, so a line added meanwhile is either in this answer
    // or in the next one. The last form's number stays.
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_seen, {});
    }
    std::int64_t form() const {
        std::lock_guard lock(m_mutex);
        return m_form;
    }

private:
    void add(std::string line) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(std::move(line));
    }
    // Guards both the lines and the form number, which the handler's calls write and the test's
    // thread reads.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
    // Zero until the first form is reported. Later reports overwrite it and nothing sets it back,
    // so after a navigation it may still be the old page's number.
    std::int64_t m_form = 0;
};

using Life = testing::OpenBrowsers;

// Gives the engine the two recorders and keeps them within the test's reach: what is reported to
// `logins` is what the test reads, and `life` lists the open browsers.
class Tab final : public Client {
public:
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return life; }
    RefPtr<LoginHandler> get_login_handler() override { return logins; }
    RefPtr<Life> life = make_ref<Life>();
    RefPtr<Logins> logins = make_ref<Logins>();
};

// Sets up, in this order, the log capture, two page servers, the engine and a profile's context.
// TearDown undoes it from the browsers inward, so nothing is shut down while a page still uses it.
class ChromiumLogins : public testing::ChromiumFixture {
protected:
    void SetUp() override {
        ChromiumFixture::SetUp();
        // A skip leaves SetUp here with no engine made. Google Test still calls TearDown, which
        // therefore checks m_engine first.
        if (!testing::chromium_available()) GTEST_SKIP() << "chromium-headless-shell missing";
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        // Replaced before the engine starts, so its warnings land in m_logs from the beginning;
        // logged() counts them there.
        log::testing::replace_logger(m_logs, log::Level::Info);
        // Two servers give two origins: m_server holds the page under test, m_other plays the
        // foreign site that must get no password.
        for (auto* server : {&m_server, &m_other}) {
            auto started = PageServer::start();
            ASSERT_TRUE(started) << started.error().to_string();
            *server = std::move(*started);
        }
        m_root = m_dir / "cache";
        std::filesystem::create_directories(m_root);
        m_engine =
            ChromiumEngine::standalone(runtime::real_clock(), engine_settings(m_root, std::string(k_chromium_binary)));
        ASSERT_TRUE(install_engine(m_engine));
        auto waiter = make_ref<testing::ContextReady>();
        // Creation runs in a task on the UI thread, while the wait for the context is made outside
        // it, on the test's thread.
        on_ui([&] {
            RequestContextSettings s;
            s.cache_path = (m_root / "p").string();
            m_context = cef_request_context_create_context(s, waiter);
        });
        ASSERT_TRUE(m_context && waiter->wait(k_wait));
    }
    void TearDown() override {
        // Null when SetUp skipped or failed early; then only the servers, the logger and the base
        // fixture are left to clean up.
        if (m_engine) {
            if (HasFailure()) {
                for (const auto& r : m_logs->records()) std::fprintf(stderr, "log: %s\n", r.message.c_str());
            }
            // Closing only starts the end of a browser. The count below must reach zero before the
            // windows, the context and the browser references are let go.
            on_ui([&] {
                for (auto& w : m_windows) w->close();
            });
            EXPECT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_wait));
            // The references are dropped in a UI task as well, under the life-span handler's own
            // mutex for its list.
            on_ui([&] {
                m_windows.clear();
                m_context.reset();
                std::lock_guard lock(m_tab->life->mutex);
                m_tab->life->browsers.clear();
            });
            m_engine->shutdown();
            uninstall_engine();
            // The tab holds both handlers, so it goes before the count of objects. A count other
            // than zero then means that something outlived the shutdown.
            m_tab.reset();
            EXPECT_EQ(m_engine->counts().objects, 0u);
            m_engine.reset();
        }
        // The servers go only after the engine, so no open page loses the server it came from.
        m_server.reset();
        m_other.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        ChromiumFixture::TearDown();
    }

    // The callers' lambdas capture locals by reference and their results are read right after, so
    // this must not return before `fn` has run.
    template <class F>
    void on_ui(F&& fn) {
        testing::run_on_ui(*m_engine, std::forward<F>(fn));
    }
    // Opens `url` and waits for its login form to be seen.
    RefPtr<Browser> open(const std::string& url, bool form = true) {
        on_ui([&] {
            auto window = testing::open_browser_window(RefPtr<Client>(m_tab.get()), url, m_context);
            // This leaves only the lambda, not open(). Without a browser open() answers null,
            // which is why each test asserts on its result.
            ASSERT_TRUE(window);
            m_windows.push_back(window);
        });
        RefPtr<Browser> out;
        eventually(
            [&] {
                std::lock_guard lock(m_tab->life->mutex);
                // Takes the newest browser on the list; these tests open one each.
                if (!m_tab->life->browsers.empty()) out = m_tab->life->browsers.back();
                return out != nullptr;
            },
            k_wait);
        if (out) {
            EXPECT_TRUE(eventually([&] { return evaluate(out, "document.readyState") == "complete"; }, k_wait));
        }
        if (out && form) {
            // Good for a tab's first form only, as the number is never reset. After a later
            // navigation the tests wait for a fresh "form " line instead.
            EXPECT_TRUE(eventually([&] { return m_tab->logins->form() != 0; }, k_wait));
        }
        return out;
    }
    Json evaluate(const RefPtr<Browser>& browser, const std::string& expression) {
        return testing::evaluate_in_page(*m_engine, browser, expression, k_wait);
    }
    LoginFill fill(const RefPtr<Browser>& browser, std::int64_t form, const std::string& origin, std::string user,
                   std::string password) {
        // The callback holds this promise by reference. get() below blocks until the value is set,
        // even after a timed-out wait, so the promise is still there when the answer comes.
        std::promise<LoginFill> done;
        auto result = done.get_future();
        on_ui([&] {
            browser->host()->fill_login(form, origin, user, password, [&done](LoginFill r) { done.set_value(r); });
        });
        EXPECT_EQ(result.wait_for(k_wait), std::future_status::ready);
        return result.get();
    }
    std::vector<std::string> wait_seen(std::size_t count) {
        // Waits for at least `count` lines but takes them all, so a surplus report breaks the
        // caller's exact comparison. After a time-out it returns whatever has come.
        eventually([&] { return m_tab->logins->seen().size() >= count; }, k_wait);
        return m_tab->logins->take();
    }
    // Counts over all records since SetUp. A caller that wants only new ones compares with a count
    // taken earlier.
    std::size_t logged(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& r : m_logs->records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string origin() const { return m_server->origin(); }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::unique_ptr<PageServer> m_server, m_other;
    std::filesystem::path m_root;
    std::shared_ptr<ChromiumEngine> m_engine;
    RefPtr<RequestContext> m_context;
    RefPtr<Tab> m_tab = make_ref<Tab>();
    std::vector<RefPtr<Window>> m_windows;
};

// `code` run with the page's form as `f`; it answers what `code` returns, else 1.
std::string in_form(std::string_view code) {
    // The function around `code` keeps `f` local, so calls on the same page can each declare it.
    // `code` is an argument of the format, not part of it, so its own braces need no doubling. A
    // `return` inside it, such as a promise to wait for, comes before the closing `return 1`.
    return fmt::format("(() => {{ const f = document.getElementById('form'); {} return 1; }})()", code);
}

TEST_F(ChromiumLogins, TheFormItsFocusAndEachWayALoginLeavesThePageAreReported) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open(m_server->url("/login"));
    ASSERT_TRUE(browser);
    const auto form = m_tab->logins->form();
    // The whole list is compared, so a second report of the same form would fail.
    EXPECT_EQ(m_tab->logins->take(), std::vector<std::string>{fmt::format("form {} {}", origin(), form)});

    // The field's place is the one the page lays it out at.
    const auto rect = evaluate(browser,
                               "const r = document.getElementById('user').getBoundingClientRect();"
                               "document.getElementById('user').focus();"
                               "[Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]");
    ASSERT_TRUE(rect.is_array());
    // The numbers come from the page itself, rounded as above, so the check holds whatever the
    // fonts and layout are.
    EXPECT_EQ(wait_seen(1),
              std::vector<std::string>{fmt::format("focus {} {} {} {} {} {}", origin(), form, rect[0].get<int>(),
                                                   rect[1].get<int>(), rect[2].get<int>(), rect[3].get<int>())});
    // The page's own world has neither the binding nor the fill.
    EXPECT_EQ(evaluate(browser, "typeof __bcLogins + ' ' + typeof __bcLoginFill"), "undefined undefined");

    // A submit; then a password typed and a navigation by script, no submit.
    (void)evaluate(browser, in_form("f.user.value = 'me'; f.pass.value = 'pw-1'; f.requestSubmit();"));
    // requestSubmit() fires the submit event, as a click on the button would; the form's submit()
    // method would not.
    EXPECT_EQ(wait_seen(1), std::vector<std::string>{fmt::format(R"(login {} "me" "pw-1")", origin())});
    // The form's GET lands on the plain page; then back to the form.
    EXPECT_TRUE(eventually([&] { return evaluate(browser, "document.title") == "page"; }, k_wait));
    (void)evaluate(browser, "location.href = '/login'; 1");
    EXPECT_TRUE(eventually([&] { return evaluate(browser, "document.title") == "login"; }, k_wait));
    // The reloaded page reports its form anew. That line is dropped, so the next wait_seen(1)
    // waits for the login and not for it.
    ASSERT_TRUE(eventually([&] { return m_tab->logins->seen().size() >= 1; }, k_wait));
    m_tab->logins->take();
    (void)evaluate(
        browser,
        in_form("f.user.value = 'you'; f.pass.value = 'pw-2';"
                "f.pass.dispatchEvent(new Event('input', {bubbles: true}));"
                "return new Promise((r) => setTimeout(() => { location.href = '/page?title=after'; r(1); }, 500));"));
    // Setting a value by script fires no event, so the script sends `input` itself. The page moves
    // on 500 ms later with no submit, and the exact list shows one report for it.
    EXPECT_EQ(wait_seen(1), std::vector<std::string>{fmt::format(R"(login {} "you" "pw-2")", origin())});
}

TEST_F(ChromiumLogins, TheFillGoesOnlyIntoTheTopDocumentsOwnShownFieldsOfItsOrigin) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open(m_server->url("/login"));
    ASSERT_TRUE(browser);
    const auto form = m_tab->logins->form();
    const std::string values = "document.getElementById('user').value + ' ' + document.getElementById('pass').value";
    // The right form with the wrong origin is refused, so a form number alone does not open a page
    // to a fill.
    EXPECT_EQ(fill(browser, form, m_other->origin(), "me", "pw"), LoginFill::other_origin);
    // A number that the page's form does not have, as if the form had left the page since it was
    // seen.
    EXPECT_EQ(fill(browser, form + 100, origin(), "me", "pw"), LoginFill::gone);
    // The two values are joined by a space, so " " means both fields are still empty after the two
    // refusals.
    EXPECT_EQ(evaluate(browser, values), " ");
    // The password holds a double quote, an apostrophe and a backslash, which would break a script
    // it was pasted into unescaped. It must arrive letter for letter.
    EXPECT_EQ(fill(browser, form, origin(), "me", "pw-\"1'\\"), LoginFill::filled);
    EXPECT_EQ(evaluate(browser, values), "me pw-\"1'\\");
    // The page moves the form's action to another site: the filled password
    // is taken back, and no further fill.
    (void)evaluate(browser, fmt::format("document.getElementById('form').action = '{}/page'; 1", m_other->origin()));
    // Only the password is taken back and the user name stays, hence "me " with nothing after the
    // space. It happens some time after the script's answer, so it is polled for.
    EXPECT_TRUE(eventually([&] { return evaluate(browser, values) == "me "; }, k_wait));
    EXPECT_EQ(fill(browser, form, origin(), "me", "pw-2"), LoginFill::action_elsewhere);
    EXPECT_EQ(evaluate(browser, values), "me ");

    // Filled, then sent to another site in one go: the form stays, without
    // its password.
    m_tab->logins->take();
    (void)evaluate(browser, "location.href = '/login'; 1");
    // form() still gives the old page's number here, so the wait is for a new "form " line in the
    // list emptied just before.
    ASSERT_TRUE(eventually(
        [&] {
            const auto seen = m_tab->logins->seen();
            return std::ranges::any_of(seen, [](const std::string& l) { return l.starts_with("form "); });
        },
        k_wait));
    const auto again = m_tab->logins->form();
    EXPECT_EQ(fill(browser, again, origin(), "me", "pw-3"), LoginFill::filled);
    (void)evaluate(browser, in_form(fmt::format("f.action = '{}/page'; f.requestSubmit();", m_other->origin())));
    // Nothing is meant to happen, and that cannot be waited for. The pause gives a wrong
    // navigation time to show up in the title checked next.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(evaluate(browser, "document.title"), "login");
    EXPECT_EQ(evaluate(browser, values), "me ");

    // Hidden fields (a page fishing for the fill) get nothing.
    m_tab->logins->take();
    (void)evaluate(browser, "location.href = '/login?hidden=1'; 1");
    // A form with hidden fields is still reported; it is the fill that refuses it.
    ASSERT_TRUE(eventually(
        [&] {
            const auto seen = m_tab->logins->seen();
            return std::ranges::any_of(seen, [](const std::string& l) { return l.starts_with("form "); });
        },
        k_wait));
    // The password taken back, no login left with the page.
    for (const auto& seen : m_tab->logins->seen()) EXPECT_FALSE(seen.starts_with("login ")) << seen;
    const auto hidden = m_tab->logins->form();
    // Number and origin are both right, so the fields' being hidden is the one reason left to
    // refuse.
    EXPECT_EQ(fill(browser, hidden, origin(), "me", "pw"), LoginFill::hidden);
    EXPECT_EQ(evaluate(browser, values), " ");
}

TEST_F(ChromiumLogins, FieldsOutsideAnyFormAreFilledAndASignInByScriptIsReportedOnce) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open(m_server->url("/login", {{"formless", "1"}}));
    ASSERT_TRUE(browser);
    const std::string values = "document.getElementById('user').value + ' ' + document.getElementById('pass').value";
    // Fields without a form still get a number and take a fill like any others.
    EXPECT_EQ(fill(browser, m_tab->logins->form(), origin(), "me", "pw-0"), LoginFill::filled);
    EXPECT_EQ(evaluate(browser, values), "me pw-0");

    struct Case {
        const char* name;
        std::string after_typing;  // page script run once the password is typed
        // Whether the step after typing counts as a sign-in and must be reported.
        bool login;
    };
    // The first two rows lose the fields or change the address with the password still typed in,
    // which counts as a sign-in. In the third, copies of the fields stand at the same address. In
    // the fourth, the password is emptied before its field goes, so there is nothing to report.
    const std::vector<Case> cases = {
        {"the box goes and the address moves on", "document.getElementById('go').click();", true},
        {"only the address moves on", "history.pushState({}, '', '/page?title=next');", true},
        {"the box is drawn anew with its fields",
         "const d = document.getElementById('form'); d.replaceWith(d.cloneNode(true));", false},
        {"the password is wiped",
         "const p = document.getElementById('pass'); p.value = '';"
         "p.dispatchEvent(new Event('change', {bubbles: true}));"
         "p.remove();",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)evaluate(browser, fmt::format("location.href = '{}'; 1", m_server->url("/login", {{"formless", "1"}})));
        // Both parts are asked in one expression, so one and the same document answers that it is
        // loaded and has the password field.
        ASSERT_TRUE(eventually(
            [&] {
                return evaluate(browser, "document.readyState + (document.getElementById('pass') ? ' form' : '')") ==
                       "complete form";
            },
            k_wait));
        (void)evaluate(browser, "1");
        // Drops what loading the page reported, so the lines taken later belong to this case.
        m_tab->logins->take();
        (void)evaluate(browser,
                       "const u = document.getElementById('user'), p = document.getElementById('pass');"
                       "u.value = 'you'; p.value = 'pw-2'; p.dispatchEvent(new Event('change', {bubbles: true}));"
                       "new Promise((r) => setTimeout(() => r(1), 100))");
        (void)evaluate(browser, c.after_typing + " 1");
        // The scan after a change runs within 50 ms; give it ten times that.
        std::this_thread::sleep_for(500ms);
        (void)evaluate(browser, "1");
        // Changes to the page may bring form reports too, so only the login lines are kept for the
        // comparison.
        std::vector<std::string> logins;
        for (const auto& line : m_tab->logins->take()) {
            if (line.starts_with("login ")) logins.push_back(line);
        }
        if (c.login) {
            // Equality with a list of one also rules out a second report of the same sign-in.
            EXPECT_EQ(logins, std::vector<std::string>{fmt::format(R"(login {} "you" "pw-2")", origin())});
        } else {
            // The message is built only when the check fails, so front() is never called on an
            // empty list.
            EXPECT_TRUE(logins.empty()) << logins.front();
        }
    }
}

TEST_F(ChromiumLogins, HostilePagesAreBoundedAndAFrameOfAnotherOriginIsNotWatched) {
    BC_REQUIRE_CHROMIUM();
    // The frame signs in by itself at its load; only the top form is seen.
    auto browser = open(m_server->url("/login", {{"frame", m_other->url("/login", {{"submit", "1"}})}}));
    ASSERT_TRUE(browser);
    // Proves that the frame really did sign in. Without it, a frame that never loaded would pass
    // as one that is not watched.
    ASSERT_TRUE(m_other->wait_for_hit("login-submitted", k_wait));
    (void)evaluate(browser, in_form("f.addEventListener('submit', (e) => e.preventDefault());"));
    // The listener just added cancels each submit's navigation, so the same form serves every row
    // and the flood after them.
    struct Case {
        const char* name;
        std::string script;
        // Part of the expected log message; empty where the row expects none.
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"a field of 1 MiB", "f.user.value = 'me'; f.pass.value = 'x'.repeat(1 << 20); f.requestSubmit();", ""},
        {"a user name with NUL", "f.user.value = 'a\\0b'; f.pass.value = 'pw'; f.requestSubmit();",
         "holds NUL dropped"},
        {"a lone surrogate", "f.user.value = '\\ud800'; f.pass.value = 'pw'; f.requestSubmit();",
         "a malformed login report dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The warnings are one a second: each case its own.
        if (!c.warning.empty()) std::this_thread::sleep_for(1100ms);
        // An empty text would be found in every record, so it is not counted. Otherwise the
        // earlier count tells this row's warning from older ones.
        const auto before = c.warning.empty() ? 0 : logged(c.warning);
        (void)evaluate(browser, in_form(c.script));
        // A report the engine got comes before this round trip's answer.
        (void)evaluate(browser, "1");
        if (!c.warning.empty()) {
            EXPECT_TRUE(eventually([&] { return logged(c.warning) > before; }, k_wait));
        }
    }
    for (const auto& line : m_tab->logins->take()) EXPECT_FALSE(line.starts_with("login ")) << line;
    // 10,000 submits, each another password, in well under a second.
    std::this_thread::sleep_for(1100ms);
    // Started after the pause, so the elapsed time covers the flood and the wait for its warning,
    // and the limits below are worked out from it.
    const auto started = std::chrono::steady_clock::now();
    (void)evaluate(browser, in_form("f.user.value = 'flood'; for (let i = 0; i < 10000; i++) { f.pass.value = 'p' + i;"
                                    " f.requestSubmit(); }"));
    (void)evaluate(browser, "1");
    // The log line shows that the limit took effect, so the low count below is not just a matter
    // of reports still under way.
    EXPECT_TRUE(eventually([&] { return logged("a login beyond the second's share dropped") > 0; }, k_wait));
    // The cast cuts off the fraction: 1.9 s counts as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const auto seen = m_tab->logins->take();
    std::size_t logins = 0;
    for (const auto& line : seen) {
        EXPECT_EQ(line.find("auto"), std::string::npos) << line;  // never the frame's
        if (line.starts_with("login ")) ++logins;
    }
    // The limit must thin the reports out, not silence them.
    EXPECT_GE(logins, 1u);
    // With 0 whole seconds elapsed, at most 4 * (0 + 2) = 8 of the 10,000 may come through; with
    // 1, at most 12. The added 2 leaves room for the fraction cut off and for a second already
    // begun.
    EXPECT_LE(logins, static_cast<std::size_t>(4 * (seconds.count() + 2)));
    // Each dropped kind was told once a second at most, with a count.
    EXPECT_LE(logged("dropped ("), static_cast<std::size_t>(seconds.count() + 4));
}

}  // namespace logins_on_chromium
}  // namespace
}  // namespace bc::platform::cef::chromium
