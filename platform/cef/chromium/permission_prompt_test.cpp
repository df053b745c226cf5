// Permission prompts on Debian's Chromium, both binaries: a page on the
// loopback server asks for a permission that stands at Ask, the tab's
// permission handler is asked while the page's call waits, and the page
// then reads the answer (granted after an accept, the engine's own answer
// after a deny or a dismiss); an accept is stored as set_content_setting
// stores it, a deny or a dismiss stores nothing.

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::chromium {
namespace {
namespace prompts_on_chromium {

using namespace std::chrono_literals;
using contract::PageServer;
using testing::eventually;

constexpr auto k_wait = 30s;

struct Asked {
    std::uint64_t id = 0;
    std::string origin;
    std::uint32_t bits = 0;
    RefPtr<PermissionPromptCallback> callback;
};

// Holds each prompt for the test to answer; records dismissals. Any thread.
class Prompts final : public PermissionHandler {
public:
    bool on_show_permission_prompt(const RefPtr<Browser>&, std::uint64_t id, std::string_view origin,
                                   std::uint32_t bits, const RefPtr<PermissionPromptCallback>& callback) override {
        std::lock_guard lock(m_mutex);
        m_asked.push_back(Asked{id, std::string(origin), bits, callback});
        return true;
    }
    void on_dismiss_permission_prompt(const RefPtr<Browser>&, std::uint64_t id, PermissionResult) override {
        std::lock_guard lock(m_mutex);
        m_dismissed.push_back(id);
    }
    std::vector<Asked> asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::vector<std::uint64_t> dismissed() const {
        std::lock_guard lock(m_mutex);
        return m_dismissed;
    }
    // Releases the callbacks (UI thread: they are engine objects).
    void clear() {
        std::lock_guard lock(m_mutex);
        m_asked.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Asked> m_asked;
    std::vector<std::uint64_t> m_dismissed;
};

using Life = testing::OpenBrowsers;

class Tab final : public Client {
public:
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return life; }
    RefPtr<PermissionHandler> get_permission_handler() override { return prompts; }
    RefPtr<Life> life = make_ref<Life>();
    RefPtr<Prompts> prompts = make_ref<Prompts>();
};

// Which binary, and the flags it runs with: the full browser gets fake
// capture devices (the headless shell captures nothing).
struct Binary {
    std::string_view name;
    std::string_view path;
    bool capture;
};
void PrintTo(const Binary& binary, std::ostream* out) { *out << binary.name; }
constexpr Binary k_binaries[] = {
    {"HeadlessShell", k_chromium_binary, false},
    {"Chromium", k_chromium_window_binary, true},
};

class ChromiumPermissionPrompts : public testing::ChromiumFixture, public ::testing::WithParamInterface<Binary> {
protected:
    void SetUp() override {
        ChromiumFixture::SetUp();
        if (::access(std::string(GetParam().path).c_str(), X_OK) != 0) GTEST_SKIP() << GetParam().path << " missing";
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Debug);
        auto server = PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_server = std::move(*server);
        m_root = m_dir / "cache";
        std::filesystem::create_directories(m_root);
        ChromiumEngineSettings settings = engine_settings(m_root, std::string(GetParam().path));
        if (GetParam().capture) settings.extra_arguments.push_back("--use-fake-device-for-media-stream");
        m_engine = ChromiumEngine::standalone(runtime::real_clock(), settings);
        ASSERT_TRUE(install_engine(m_engine));
        auto waiter = make_ref<testing::ContextReady>();
        on_ui([&] {
            RequestContextSettings s;
            s.cache_path = (m_root / "p").string();
            m_context = cef_request_context_create_context(s, waiter);
        });
        ASSERT_TRUE(m_context && waiter->wait(k_wait));
    }
    void TearDown() override {
        if (m_engine) {
            if (HasFailure()) {
                for (const auto& r : m_logs->records()) std::fprintf(stderr, "log: %s\n", r.message.c_str());
            }
            on_ui([&] {
                m_tab->prompts->clear();
                for (auto& w : m_windows) w->close();
            });
            EXPECT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_wait));
            on_ui([&] {
                m_windows.clear();
                m_context.reset();
                std::lock_guard lock(m_tab->life->mutex);
                m_tab->life->browsers.clear();
            });
            m_engine->shutdown();
            uninstall_engine();
            m_tab.reset();
            EXPECT_EQ(m_engine->counts().objects, 0u);
            m_engine.reset();
        }
        m_server.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
        ChromiumFixture::TearDown();
    }

    template <class F>
    void on_ui(F&& fn) {
        testing::run_on_ui(*m_engine, std::forward<F>(fn));
    }
    RefPtr<Browser> open(const std::string& url) {
        on_ui([&] {
            auto window = testing::open_browser_window(RefPtr<Client>(m_tab.get()), url, m_context);
            ASSERT_TRUE(window);
            m_windows.push_back(window);
        });
        RefPtr<Browser> out;
        eventually(
            [&] {
                std::lock_guard lock(m_tab->life->mutex);
                if (!m_tab->life->browsers.empty()) out = m_tab->life->browsers.back();
                return out != nullptr;
            },
            k_wait);
        if (out) {
            // Its document is there (and with it the page's wrapper).
            EXPECT_TRUE(eventually([&] { return evaluate(out, "document.readyState") == "complete"; }, k_wait));
        }
        return out;
    }
    Json evaluate(const RefPtr<Browser>& browser, const std::string& expression) {
        return testing::evaluate_in_page(*m_engine, browser, expression, k_wait);
    }
    // Runs `expression` in the page without waiting for it.
    std::future<Json> start(const RefPtr<Browser>& browser, std::string expression) {
        return std::async(std::launch::async, [this, browser, expression] { return evaluate(browser, expression); });
    }
    std::vector<Asked> wait_asked(std::size_t count) {
        eventually([&] { return m_tab->prompts->asked().size() >= count; }, k_wait);
        return m_tab->prompts->asked();
    }
    // "value default|set" of a content-setting type for the page's site.
    std::string stored(int type) {
        std::string out = "missing";
        on_ui([&] {
            auto list = m_context->site_permissions(page());
            for (std::size_t i = 0; i < list->list_size(); ++i) {
                auto entry = list->list_at(i);
                if (entry->dict_int("type") != type) continue;
                out =
                    fmt::format("{} {}", entry->dict_int("value"), entry->dict_bool("is_default") ? "default" : "set");
            }
        });
        return out;
    }
    std::string page() { return m_server->url("/page"); }
    std::string origin() {
        const auto url = page();
        return url.substr(0, url.find('/', url.find("//") + 2));
    }
    bool logged(std::string_view text) const {
        for (const auto& r : m_logs->records()) {
            if (r.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::unique_ptr<PageServer> m_server;
    std::filesystem::path m_root;
    std::shared_ptr<ChromiumEngine> m_engine;
    RefPtr<RequestContext> m_context;
    RefPtr<Tab> m_tab = make_ref<Tab>();
    std::vector<RefPtr<Window>> m_windows;
};

// What a page's call gives, as one word.
constexpr std::string_view k_geolocation =
    "new Promise((r) => navigator.geolocation.getCurrentPosition(() => r('position'), "
    "(e) => r(e.code === 1 ? 'denied' : 'allowed'), {timeout: 500}))";
constexpr std::string_view k_notifications = "Notification.requestPermission()";
constexpr std::string_view k_clipboard =
    "navigator.clipboard.readText().then(() => 'read', (e) => e.message.includes('permission') ? 'denied' : e.name)";
constexpr std::string_view k_camera =
    "navigator.mediaDevices.getUserMedia({video: true}).then((s) => (s.getTracks().forEach((t) => t.stop()), 'camera'),"
    " (e) => e.name)";

TEST_P(ChromiumPermissionPrompts, ThePageWaitsForTheAnswerAndReadsItAndOnlyAnAcceptIsStored) {
    BC_REQUIRE_CHROMIUM();
    const bool shell = !GetParam().capture;
    struct Case {
        std::string_view name;
        std::string_view call;
        std::uint32_t bits;
        int type;
        PermissionResult answer;
        std::string page_gets;
    };
    // A closed prompt leaves notifications at "default" (the full browser
    // denies a fresh profile's first request unasked, "default" once it
    // was set and reset).
    const std::vector<Case> cases = {
        {"geolocation allowed", k_geolocation, kPermissionRequestGeolocation, 4, PermissionResult::accept, "allowed"},
        {"geolocation blocked", k_geolocation, kPermissionRequestGeolocation, 4, PermissionResult::deny, "denied"},
        {"geolocation closed", k_geolocation, kPermissionRequestGeolocation, 4, PermissionResult::dismiss, "denied"},
        {"notifications allowed", k_notifications, kPermissionRequestNotifications, 5, PermissionResult::accept,
         "granted"},
        {"notifications blocked", k_notifications, kPermissionRequestNotifications, 5, PermissionResult::deny,
         "default"},
        {"notifications closed", k_notifications, kPermissionRequestNotifications, 5, PermissionResult::dismiss,
         "default"},
        {"clipboard allowed", k_clipboard, kPermissionRequestClipboard, 51, PermissionResult::accept, "read"},
        {"clipboard blocked", k_clipboard, kPermissionRequestClipboard, 51, PermissionResult::deny, "denied"},
        {"clipboard closed", k_clipboard, kPermissionRequestClipboard, 51, PermissionResult::dismiss, "denied"},
    };
    auto browser = open(page());
    ASSERT_TRUE(browser);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        on_ui([&] { EXPECT_TRUE(m_context->reset_site_permissions(page())); });
        on_ui([&] { m_tab->prompts->clear(); });
        const std::string name = c.type == 4 ? "geolocation" : c.type == 5 ? "notifications" : "clipboard-read";
        // The reset is in force before the page asks.
        EXPECT_TRUE(eventually(
            [&] {
                return evaluate(browser, fmt::format("navigator.permissions.query({{name: '{}'}}).then((s) => s.state)",
                                                     name)) == "prompt";
            },
            k_wait));
        auto answer = start(browser, std::string(c.call));
        const auto asked = wait_asked(1);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].origin, origin());
        EXPECT_EQ(asked[0].bits, c.bits);
        // Nothing goes on before the answer.
        EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(stored(c.type), "3 default");
        asked[0].callback->cont(c.answer);
        ASSERT_EQ(answer.wait_for(k_wait), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.page_gets);
        // Only an accept is kept: a deny holds for this request alone.
        EXPECT_EQ(stored(c.type), c.answer == PermissionResult::accept ? "1 set" : "3 default");
        // A stored answer is not asked again.
        if (c.answer == PermissionResult::accept) {
            EXPECT_EQ(evaluate(browser, std::string(c.call)), c.page_gets);
            EXPECT_EQ(m_tab->prompts->asked().size(), 1u);
        }
    }
    on_ui([&] { m_tab->prompts->clear(); });
    // Capture asks only where there is a device: the shell has none and
    // answers at once, unasked.
    auto camera = start(browser, std::string(k_camera));
    if (shell) {
        ASSERT_EQ(camera.wait_for(k_wait), std::future_status::ready);
        EXPECT_NE(camera.get(), "camera");
        EXPECT_EQ(m_tab->prompts->asked().size(), 0u);
    } else {
        const auto asked = wait_asked(1);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].bits, kPermissionRequestCameraStream);
        asked[0].callback->cont(PermissionResult::accept);
        ASSERT_EQ(camera.wait_for(k_wait), std::future_status::ready);
        EXPECT_EQ(camera.get(), "camera");
        EXPECT_EQ(stored(9), "1 set");
    }
}

TEST_P(ChromiumPermissionPrompts,
       AFloodWaitsOnOnePromptMoreDocumentsThanTheTabHoldsAreAnsweredAtOnceAndANavigationDismisses) {
    BC_REQUIRE_CHROMIUM();
    auto browser = open(page());
    ASSERT_TRUE(browser);
    // A hundred asks of the same permission wait on one prompt (64 of them).
    auto flood = start(browser,
                       "window.settled = []; Promise.all(Array.from({length: 100}, () => "
                       "Notification.requestPermission().then((s) => (settled.push(s), s))))"
                       ".then((a) => a.filter((s) => s === 'granted').length)");
    auto asked = wait_asked(1);
    ASSERT_EQ(asked.size(), 1u);
    // The rest get Chromium's answer while the prompt waits (on a busy
    // machine after the page's first asks reached us).
    EXPECT_TRUE(eventually([&] { return evaluate(browser, "settled.length") == 36; }, k_wait));
    EXPECT_EQ(evaluate(browser, "settled.every((s) => s === 'default')"), true);
    // The page cannot reach the engine's binding, nor through a fresh
    // blank frame of its own (the script runs there too).
    EXPECT_EQ(evaluate(browser, "typeof globalThis.__bcPermissionAsk"), "undefined");
    EXPECT_EQ(evaluate(browser,
                       "(() => { const f = document.createElement('iframe'); document.body.append(f);"
                       " return typeof f.contentWindow.__bcPermissionAsk; })()"),
              "undefined");
    asked[0].callback->cont(PermissionResult::accept);
    ASSERT_EQ(flood.wait_for(k_wait), std::future_status::ready);
    // The page's own script holds 64 at most; the rest get Chromium's answer at once.
    EXPECT_EQ(flood.get(), 64);
    on_ui([&] {
        EXPECT_TRUE(m_context->reset_site_permissions(page()));
        m_tab->prompts->clear();
    });
    // The reset is in force before the documents ask.
    EXPECT_TRUE(eventually(
        [&] {
            return evaluate(browser, "navigator.permissions.query({name: 'notifications'}).then((s) => s.state)") ==
                   "prompt";
        },
        k_wait));
    // Twelve documents asking at once: eight prompts wait, the others get
    // the engine's own answer at once, with one warning.
    auto frames = start(browser,
                        "window.settled = []; Promise.all(Array.from({length: 12}, (_, i) => new Promise((r) => {"
                        " const f = document.createElement('iframe'); f.src = '/page?title=f' + i;"
                        " f.onload = () => r(f.contentWindow.Notification.requestPermission()"
                        ".then((s) => (settled.push(s), s)));"
                        " document.body.append(f); }))).then((a) => a.filter((s) => s === 'granted').length)");
    Json settled;
    const bool four =
        eventually([&] { return (settled = evaluate(browser, "window.settled || []")).size() == 4; }, k_wait);
    // Each document as its parent sees it: its state, whether our script ran
    // there, and whether its requestPermission is ours.
    EXPECT_TRUE(four) << settled.dump() << " with " << m_tab->prompts->asked().size() << " prompts; documents: "
                      << (four ? Json()
                               : evaluate(browser,
                                          "Array.from(document.querySelectorAll('iframe'), (f) => { try {"
                                          " const w = f.contentWindow; return [f.src.split('=').pop(),"
                                          " w.document.readyState, typeof w.__bcPermissionAnswer,"
                                          " String(w.Notification && w.Notification.requestPermission)"
                                          ".includes('held')]; } catch (e) { return String(e); } })"))
                             .dump();
    asked = m_tab->prompts->asked();
    EXPECT_EQ(asked.size(), 8u);
    EXPECT_TRUE(logged("permission requests beyond 8 prompts or 64 waiting calls are answered at once (1 so far)"));
    for (const auto& a : asked) a.callback->cont(PermissionResult::accept);
    ASSERT_EQ(frames.wait_for(k_wait), std::future_status::ready);
    EXPECT_EQ(frames.get(), 8);
    // A prompt whose page goes is dismissed, and its answer stores nothing.
    on_ui([&] { m_tab->prompts->clear(); });
    auto geo = start(browser, std::string(k_geolocation));
    asked = wait_asked(1);
    ASSERT_EQ(asked.size(), 1u);
    on_ui([&] { browser->main_frame()->load_url(m_server->url("/page", {{"title", "next"}})); });
    EXPECT_TRUE(eventually(
        [&] {
            const auto gone = m_tab->prompts->dismissed();
            return std::ranges::find(gone, asked[0].id) != gone.end();
        },
        k_wait));
    asked[0].callback->cont(PermissionResult::accept);
    EXPECT_TRUE(eventually([&] { return evaluate(browser, "document.title") == "next"; }, k_wait));
    EXPECT_EQ(stored(4), "3 default");
    (void)geo.wait_for(k_wait);
}

TEST(PermissionRequestText, OnlyKnownKindsACallNumberAndAGestureFlagAreRead) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> bits;
    };
    const std::vector<Case> cases = {
        {"geolocation 1 0", kPermissionRequestGeolocation},
        {"camera,microphone 7 1", kPermissionRequestCameraStream | kPermissionRequestMicStream},
        {"notifications 999999999999999 0", kPermissionRequestNotifications},
        {"geolocation 9999999999999999 0", std::nullopt},  // past 15 digits
        {"geolocation", std::nullopt},
        {"geolocation 1", std::nullopt},
        {"geolocation -1 0", std::nullopt},
        {"geolocation 0 0", std::nullopt},
        {"geolocation 1 2", std::nullopt},
        {"geolocation 1 0 ", std::nullopt},
        {"camera,bogus 2 0", std::nullopt},
        {"camera,,microphone 2 0", std::nullopt},
        {" 1 0", std::nullopt},
        {"Geolocation 1 0", std::nullopt},
        {"\xed\xa0\x80 1 0", std::nullopt},
        {std::string(1 << 20, 'x'), std::nullopt},
        {"geolocation,geolocation,geolocation,geolocation,geolocation,geolocation,geolocation,geolocation,"
         "geolocation,geolocation,geolocation,geolocation,geolocation,geolocation,geolocation 1 0",
         std::nullopt},  // longer than a request can be
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const auto read = read_permission_request(c.text);
        EXPECT_EQ(read ? std::optional(read->bits) : std::nullopt, c.bits);
    }
    const auto read = read_permission_request("midi 42 1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->call, 42);
    EXPECT_TRUE(read->gesture);
}

INSTANTIATE_TEST_SUITE_P(Binaries, ChromiumPermissionPrompts, ::testing::ValuesIn(k_binaries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace prompts_on_chromium
}  // namespace
}  // namespace bc::platform::cef::chromium
