// The Chromium engine's paths off the main road, with Debian's Chromium and the
// local page server, on a ManualClock: the idle stop, start_download,
// download_image, set_focus and the viewport following the window's bounds.

#include <signal.h>

#include <condition_variable>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/chromium/testing_engine.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::cef::chromium {
namespace {

using namespace std::chrono_literals;
using contract::PageServer;
using testing::eventually;

// Longest wait for a single condition. It is real time, since PathsImageWaiter spends it on a
// condition variable; m_clock has no part in it and moves only when a test calls advance().
constexpr auto k_paths_wait = 30s;

// Declared ahead because the handlers keep a pointer to it; their bodies, which call into it,
// follow the full definition.
class PathsClient;

// Turns browser creation and closing into client lines. The client owns this handler through a
// RefPtr, so the way back is a plain pointer: a RefPtr here would form a cycle in which neither
// count reaches zero.
struct PathsLifeSpan final : LifeSpanHandler {
    explicit PathsLifeSpan(PathsClient* c) : c(c) {}
    void on_after_created(const RefPtr<Browser>& b) override;
    void on_before_close(const RefPtr<Browser>& b) override;
    PathsClient* c;
};

// Answers a download at once with the client's download_path and records how the item ended. Its
// lines start with "download", a prefix the tests filter on.
struct PathsDownloads final : DownloadHandler {
    explicit PathsDownloads(PathsClient* c) : c(c) {}
    bool on_before_download(const RefPtr<Browser>& b, const RefPtr<DownloadItem>&, std::string_view name,
                            const RefPtr<BeforeDownloadCallback>& callback) override;
    void on_download_updated(const RefPtr<Browser>&, const RefPtr<DownloadItem>& item,
                             const RefPtr<DownloadItemCallback>&) override;
    PathsClient* c;
};

// favicons: each icon list a page reports, as "icons <JSON list>".
struct PathsDisplay final : DisplayHandler {
    explicit PathsDisplay(PathsClient* c) : c(c) {}
    void on_favicon_urlchange(const RefPtr<Browser>& b, const std::vector<std::string>& icon_urls) override;
    PathsClient* c;
};

// Records creations, closes, downloads and icon lists as lines.
class PathsClient final : public Client {
public:
    // The handlers get `this` while the client is still being built, with the mutex and the lists
    // not yet constructed. They may only store the pointer in their constructors, not call through
    // it.
    PathsClient()
        : m_life(make_ref<PathsLifeSpan>(this)), m_downloads(make_ref<PathsDownloads>(this)),
          m_display(make_ref<PathsDisplay>(this)) {}
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return m_life; }
    RefPtr<DownloadHandler> get_download_handler() override { return m_downloads; }
    RefPtr<DisplayHandler> get_display_handler() override { return m_display; }

    // Handlers append while the test body polls, so the access to the three lists goes through
    // m_mutex.
    void add(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    // favicons: kept apart, so that the other lines stay as they were.
    void add_icons(std::string line) {
        std::lock_guard lock(m_mutex);
        m_icons.push_back(std::move(line));
    }
    std::vector<std::string> icons() const {
        std::lock_guard lock(m_mutex);
        return m_icons;
    }
    // Compares the whole line, JSON text included. Old reports stay in the list, so one that came
    // before this call, or was followed by another, is still found.
    bool wait_for_icons(std::string_view line) const {
        return eventually(
            [&] {
                const auto all = icons();
                return std::find(all.begin(), all.end(), line) != all.end();
            },
            k_paths_wait);
    }
    // Stores the browser and its line under one lock, so whoever sees the browser also finds its
    // "created" line. The order of arrival gives the index that open() asks for.
    void created(const RefPtr<Browser>& b) {
        std::lock_guard lock(m_mutex);
        m_browsers.push_back(b);
        m_lines.push_back(fmt::format("created {}", b->identifier()));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool has(std::string_view line) const {
        std::lock_guard lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    // A line recorded before the call satisfies it too, so a test may trigger an event first and
    // wait afterwards without missing it.
    bool wait_for(std::string_view line) const {
        return eventually([&] { return has(line); }, k_paths_wait);
    }
    // Null means that fewer than i + 1 browsers have been created so far, which open() uses as its
    // polling condition. The reference is copied under the lock.
    RefPtr<Browser> browser(std::size_t i) const {
        std::lock_guard lock(m_mutex);
        return i < m_browsers.size() ? m_browsers[i] : nullptr;
    }
    // Drops the browser references but keeps the lines. The indexes start at 0 again while the
    // fixture's m_opened goes on counting, so this belongs after a test's last open().
    void forget() {
        std::lock_guard lock(m_mutex);
        m_browsers.clear();
    }

    // Set this before start_download is called: on_before_download reads it without taking
    // m_mutex.
    std::string download_path;

private:
    RefPtr<LifeSpanHandler> m_life;
    RefPtr<DownloadHandler> m_downloads;
    RefPtr<DisplayHandler> m_display;
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_icons;
    std::vector<RefPtr<Browser>> m_browsers;
};

void PathsLifeSpan::on_after_created(const RefPtr<Browser>& b) { c->created(b); }
void PathsDisplay::on_favicon_urlchange(const RefPtr<Browser>&, const std::vector<std::string>& icon_urls) {
    // The list is dumped as compact JSON, and the tests build their expected text with the same
    // dump(), so plain string equality is enough.
    c->add_icons("icons " + Json(icon_urls).dump());
}
void PathsLifeSpan::on_before_close(const RefPtr<Browser>& b) { c->add(fmt::format("closed {}", b->identifier())); }
bool PathsDownloads::on_before_download(const RefPtr<Browser>& b, const RefPtr<DownloadItem>&, std::string_view name,
                                        const RefPtr<BeforeDownloadCallback>& callback) {
    // The suggested name is reduced to whether there is one, so the expected lines do not depend
    // on how Chromium derives a file name from a URL.
    c->add(fmt::format("download for {}: {}", b->identifier(), name.empty() ? "(no name)" : "named"));
    // The answer is given inside the handler, with no dialog, so the download goes on without any
    // further step by the test.
    callback->cont(c->download_path, false);
    return true;
}
void PathsDownloads::on_download_updated(const RefPtr<Browser>&, const RefPtr<DownloadItem>& item,
                                         const RefPtr<DownloadItemCallback>&) {
    // Progress updates leave no line; only the two ends do. The byte count is part of the line, so
    // waiting for "downloaded 5000" checks the size along with the completion.
    if (item->is_complete()) c->add(fmt::format("downloaded {}", item->received_bytes()));
    if (item->is_interrupted()) c->add("download interrupted");
}

// Holds the result of one download_image call, so a new waiter is made per request. The test reads
// the public fields without the lock, which is in order only after wait() has returned true.
class PathsImageWaiter final : public DownloadImageCallback {
public:
    void on_download_image_finished(std::string_view url, int status, RefPtr<Image> image) override {
        std::lock_guard lock(m_mutex);
        m_url = url;
        m_status = status;
        // A null image is a normal outcome, for example after a 404. m_size then stays {0, 0},
        // which is what the tests expect for "no image".
        if (image) {
            int w = 0, h = 0;
            const auto rgba = image->get_as_bitmap(1.0f, ColorType::rgba_8888, AlphaType::postmultiplied, w, h);
            // Takes the bitmap only if its length fits its size: 40 x 20 needs 40 * 20 * 4 = 3200
            // bytes. Any other length leaves {0, 0} and fails the size check of the test. The
            // casts come first so that the product is not computed in int.
            if (rgba.size() == static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
                m_size = {static_cast<unsigned>(w), static_cast<unsigned>(h)};
                m_rgba = rgba;
            }
        }
        // Set with or without an image, or a failed fetch would leave wait() to run out its full
        // time. It comes after the fields, under the same lock, so a waiter that sees it sees them
        // as well.
        m_done = true;
        m_cv.notify_all();
    }
    bool wait() {
        std::unique_lock lock(m_mutex);
        // The predicate covers a callback that ran before wait() was called, and wake-ups without
        // a reason. False means that no callback came in time.
        return m_cv.wait_for(lock, k_paths_wait, [&] { return m_done; });
    }
    std::string m_url;
    // Stays -1 until the callback comes, a value that no test expects as a status.
    int m_status = -1;
    // The bitmap's size ({0, 0}: none came) and its straight RGBA.
    std::pair<unsigned, unsigned> m_size{0, 0};
    std::vector<std::uint8_t> m_rgba;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

// Gives each test an engine of its own on a ManualClock, a local page server and a cache root
// under the test's directory. Tests make a profile with context(), a browser in it with open(),
// and do their engine calls inside on_ui().
class ChromiumEnginePaths : public testing::ChromiumFixture {
protected:
    void SetUp() override {
        ChromiumFixture::SetUp();
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        // Debug level is needed because the favicon test checks debug lines. The logger is in
        // place before the engine exists, so its start is captured as well.
        log::testing::replace_logger(m_logs, log::Level::Debug);
        auto server = PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_server = std::move(*server);
        m_root = m_dir / "cache";
        std::filesystem::create_directories(m_root);
        ChromiumEngineSettings settings;
        // Profiles live directly below this root: context() and pid_of() both build m_root / name,
        // so the same name leads to the same process.
        settings.root_cache_path = m_root;
        settings.switches = {{"log-file", (m_dir / "engine.log").string()}};
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking"};
        m_engine = ChromiumEngine::standalone(m_clock, settings);
        ASSERT_TRUE(install_engine(m_engine));
    }

    void TearDown() override {
        // Printed first, while the capture logger still holds the records of the failed test.
        if (HasFailure()) {
            for (const auto& r : m_logs->records()) std::fprintf(stderr, "log: %s\n", r.message.c_str());
        }
        // The engine is null if SetUp stopped at its server assertion, since TearDown runs even
        // then.
        if (m_engine) {
            // The windows are closed and the browser count awaited before shutdown(), so the
            // engine is stopped with no browser left in it.
            on_ui([&] {
                for (auto& w : m_windows) w->close();
            });
            if (!eventually([&] { return m_engine->counts().browsers == 0; }, 5s)) m_clock->advance(2s);  // see close()
            EXPECT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_paths_wait));
            // The fixture's references are dropped on the UI thread while the engine still runs
            // its tasks; after shutdown() that thread can no longer be relied on.
            on_ui([&] {
                m_windows.clear();
                m_contexts.clear();
                m_client->forget();
            });
            m_engine->shutdown();
            uninstall_engine();
            m_windows.clear();
            m_contexts.clear();
            m_client->forget();
            // Counts what outlived the shutdown. A reference still held in the fixture's lists
            // could keep an object alive and fail this, which is why they are emptied first.
            EXPECT_EQ(m_engine->counts().objects, 0u);
            m_engine.reset();
        }
        m_client.reset();
        m_server.reset();
        // The logger goes back only after the engine is released, so lines written during its end
        // still reach the capture.
        log::testing::replace_logger(nullptr, log::Level::Off);
        ChromiumFixture::TearDown();
    }

    // Callers rely on this returning after fn has run: they capture locals by reference and read
    // the results on the next line. An empty lambda therefore works as a barrier behind tasks that
    // are already queued.
    template <class F>
    void on_ui(F&& fn) {
        testing::run_on_ui(*m_engine, std::forward<F>(fn));
    }

    // Creates the profile `name` below the cache root and waits until it is ready. The result is
    // null if the creation failed. m_contexts keeps a second reference until TearDown, so the
    // profile outlives the test body's own.
    RefPtr<RequestContext> context(const std::string& name) {
        auto waiter = make_ref<testing::ContextReady>();
        RefPtr<RequestContext> out;
        on_ui([&] {
            RequestContextSettings settings;
            settings.cache_path = (m_root / name).string();
            out = cef_request_context_create_context(settings, waiter);
            if (out) m_contexts.push_back(out);
        });
        // With a null context the && stops before the wait, so a failed creation is reported at
        // once instead of after 30 s.
        EXPECT_TRUE(out && waiter->wait(k_paths_wait));
        // The set-up's last step (the idle timer) has run once this barrier has.
        on_ui([] {});
        return out;
    }

    // A window of `bounds` with a browser of `url`; its creation is awaited.
    RefPtr<Browser> open(const RefPtr<RequestContext>& ctx, const std::string& url, Rect bounds = {0, 0, 800, 600}) {
        // Taken before the browser exists: the n-th call waits for entry n - 1 of the client's
        // list. This holds because a test opens its browsers one after another, each awaited here.
        const std::size_t index = m_opened++;
        on_ui([&] {
            auto window = testing::open_browser_window(RefPtr<Client>(m_client.get()), url, ctx, bounds);
            // A fatal assertion leaves only this lambda. open() then goes on, finds no browser
            // within its wait and returns null, so callers assert on the result.
            ASSERT_TRUE(window);
            m_windows.push_back(window);
        });
        if (!eventually([&] { return m_client->browser(index) != nullptr; }, k_paths_wait)) return nullptr;
        return m_client->browser(index);
    }

    // Returns the value of a JavaScript expression from the page. A message that could not be sent
    // is recorded as a failure, but the test goes on with whatever value came back.
    Json evaluate(const RefPtr<Browser>& browser, const std::string& expression) {
        bool sent = false;
        Json value = testing::evaluate_in_page(*m_engine, browser, expression, k_paths_wait, &sent);
        EXPECT_TRUE(sent);
        return value;
    }

    // Gives 0 while the profile has no process, which is how the tests see the idle stop.
    pid_t pid_of(const std::string& name) { return m_engine->process_pid(m_root / name); }

    // Closes `browser` (forced) and waits for its on_before_close. Chromium
    // does not always report a closed target's destruction; the engine then
    // ends the browser 2 s (by the clock) after the accepted close, which
    // this clock must be moved for.
    bool close(const RefPtr<Browser>& browser) {
        const std::string line = fmt::format("closed {}", browser->identifier());
        on_ui([&] { browser->host()->close_browser(true); });
        // The ordinary report gets 5 s of real time first, because moving the clock moves the
        // engine's other timers with it. A jump made here comes before the browser's end, so it
        // takes nothing from the 60 s idle time that starts there.
        if (eventually([&] { return m_client->has(line); }, 5s)) return true;
        m_clock->advance(2s);
        return m_client->wait_for(line);
    }

    std::shared_ptr<runtime::ManualClock> m_clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::unique_ptr<PageServer> m_server;
    std::filesystem::path m_root;
    std::shared_ptr<ChromiumEngine> m_engine;
    RefPtr<PathsClient> m_client = make_ref<PathsClient>();
    std::vector<RefPtr<Window>> m_windows;
    std::vector<RefPtr<RequestContext>> m_contexts;
    // Number of open() calls so far, which is also the client index of the next browser.
    std::size_t m_opened = 0;
};

TEST_F(ChromiumEnginePaths, AProfileWithoutBrowsersStopsAfterSixtySecondsByTheClockAndStartsAgainOnUse) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    ASSERT_TRUE(ctx);
    const pid_t first = pid_of("p");
    ASSERT_GT(first, 0);
    // No browser ever: the process goes at 60 s, not a moment before.
    m_clock->advance(59999ms);
    // Lets whatever the advance has set off run before the pid is checked. Without it the check
    // could pass merely because the stop had not been carried out yet.
    on_ui([] {});
    EXPECT_EQ(pid_of("p"), first);
    m_clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return pid_of("p") == 0; }, k_paths_wait));
    // The count of running processes is waited for on its own, as it need not drop at the same
    // moment as the pid.
    EXPECT_TRUE(eventually([&] { return m_engine->running_processes() == 0; }, k_paths_wait));

    // Used again: a new process; while a browser lives, time does not stop it.
    auto browser = open(ctx, "about:blank");
    ASSERT_TRUE(browser);
    const pid_t second = pid_of("p");
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    // Twice the idle limit, so an idle timer left over from before the browser opened would show
    // itself here.
    m_clock->advance(120s);
    on_ui([] {});
    EXPECT_EQ(pid_of("p"), second);
    // The last browser closes: 60 s from then.
    ASSERT_TRUE(close(browser));
    // The idle timer must be armed before the clock moves. Otherwise the 59 s would pass before
    // the count began, and the final 1 s would not complete the 60.
    on_ui([] {});
    m_clock->advance(59s);
    on_ui([] {});
    EXPECT_EQ(pid_of("p"), second);
    m_clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return pid_of("p") == 0; }, k_paths_wait));
    m_client->forget();
}

TEST_F(ChromiumEnginePaths, StartDownloadSavesAPageAsAnAttachmentForTheAskingBrowser) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, "about:blank");
    ASSERT_TRUE(browser);
    const auto target = m_dir / "page.html";
    m_client->download_path = target.string();
    // A plain page: only the added Content-Disposition makes it a download.
    const std::size_t size = 5000;
    on_ui([&] { browser->host()->start_download(m_server->url("/page", {{"bytes", std::to_string(size)}})); });
    ASSERT_TRUE(m_client->wait_for(fmt::format("downloaded {}", size))) << ::testing::PrintToString(m_client->lines());
    EXPECT_TRUE(m_client->has(fmt::format("download for {}: named", browser->identifier())));
    // The file is waited for apart from the "downloaded" line, and its size is read only once it
    // exists under the target name.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(target); }, k_paths_wait));
    EXPECT_EQ(std::filesystem::file_size(target), size);
    // The helper target is no browser of ours, and it is gone.
    for (const auto& line : m_client->lines()) {
        // A helper target that leaked to the client would show here as a second "created" line or
        // as a "closed" line.
        EXPECT_TRUE(line.starts_with("download") || line == fmt::format("created {}", browser->identifier())) << line;
    }
    EXPECT_EQ(m_engine->counts().browsers, 1u);
}

TEST_F(ChromiumEnginePaths, AStartDownloadThatNeverBeginsIsClosedAfterThirtySeconds) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, "about:blank");
    ASSERT_TRUE(browser);
    m_client->download_path = (m_dir / "never.html").string();
    // The answer takes 10 s of real time; the clock passes the bound first.
    on_ui([&] { browser->host()->start_download(m_server->url("/page", {{"delay_ms", "10000"}})); });
    const std::string warning = "start_download: no download began within 30 s; its page is closed";
    const auto warned = [&] {
        for (const auto& r : m_logs->records()) {
            if (r.level == log::Level::Warn && r.message == warning) return true;
        }
        return false;
    };
    // Moved in steps, so that the bound is armed whenever the helper page
    // came to be.
    ASSERT_TRUE(eventually(
        [&] {
            // One try may advance before the bound is armed and have no effect; the next adds
            // another 30 s. The total is unknown but harmless, because a live browser keeps the
            // profile from its idle stop.
            m_clock->advance(30s);
            return warned();
        },
        k_paths_wait));
    // The helper page no longer holds the process: once the browser is gone
    // the profile stops when idle.
    on_ui([&] {
        for (auto& w : m_windows) w->close();
    });
    if (!eventually([&] { return m_engine->counts().browsers == 0; }, 5s)) m_clock->advance(2s);  // see close()
    ASSERT_TRUE(eventually([&] { return m_engine->counts().browsers == 0; }, k_paths_wait));
    // The count drops inside the close's step; the idle stop is armed at its
    // end, which the clock must not pass first.
    on_ui([] {});
    m_clock->advance(60s);
    EXPECT_TRUE(eventually([&] { return pid_of("p") == 0; }, k_paths_wait));
    // Every start ends in an item: announced under the URL's name, then interrupted, nothing saved.
    std::vector<std::string> downloads;
    for (const auto& line : m_client->lines()) {
        if (line.starts_with("download")) downloads.push_back(line);
    }
    // Comparing the full list also rules out a second announcement, a "downloaded" line and the
    // reverse order.
    EXPECT_EQ(downloads, (std::vector<std::string>{fmt::format("download for {}: named", browser->identifier()),
                                                   "download interrupted"}));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "never.html"));
    m_client->forget();
}

TEST_F(ChromiumEnginePaths, DownloadImageGivesAScaledBitmapOrTheStatusOfAFailedFetch) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, m_server->url("/page", {{"title", "images"}}));
    ASSERT_TRUE(browser);
    // An image of 40 x 20 in one colour made by the page itself, as a data: URL.
    const Json made = evaluate(browser,
                               "(() => { const c = document.createElement('canvas'); c.width = 40; c.height = 20;"
                               " const g = c.getContext('2d'); g.fillStyle = 'rgb(200, 40, 10)';"
                               " g.fillRect(0, 0, 40, 20); return c.toDataURL('image/png'); })()");
    ASSERT_TRUE(made.is_string()) << made;
    const std::string data_url = made.get<std::string>();
    struct Case {
        std::string url;
        std::uint32_t max;
        int status;
        std::pair<unsigned, unsigned> size;
    };
    // A max of 0 sets no limit. With 10 the longer side decides: 40 / 10 = 4, so 40 x 20 becomes
    // 10 x 5. The last two cases differ in status alone, which shows that the HTTP status is
    // passed on even when nothing could be decoded.
    const std::vector<Case> cases = {
        {data_url, 0, 200, {40, 20}},
        {data_url, 10, 200, {10, 5}},
        {m_server->url("/status", {{"code", "404"}}), 0, 404, {0, 0}},
        // The page's own HTML is no image.
        {m_server->url("/page"), 0, 200, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        auto waiter = make_ref<PathsImageWaiter>();
        on_ui([&] { browser->host()->download_image(c.url, false, c.max, false, waiter); });
        ASSERT_TRUE(waiter->wait());
        EXPECT_EQ(waiter->m_url, c.url);
        EXPECT_EQ(waiter->m_status, c.status);
        EXPECT_EQ(waiter->m_size, c.size);
        // Every pixel keeps the colour, in RGBA order, scaled or not.
        for (std::size_t i = 0; i + 3 < waiter->m_rgba.size(); i += 4) {
            const std::vector<std::uint8_t> pixel(waiter->m_rgba.begin() + static_cast<std::ptrdiff_t>(i),
                                                  waiter->m_rgba.begin() + static_cast<std::ptrdiff_t>(i + 4));
            ASSERT_EQ(pixel, (std::vector<std::uint8_t>{200, 40, 10, 255})) << "pixel " << i / 4;
        }
    }
    // The page's own fetch has no say: images are loaded and decoded outside it.
    evaluate(browser, "window.fetch = async () => ({status: 'teapot', ok: false}), 1");
    auto waiter = make_ref<PathsImageWaiter>();
    on_ui([&] { browser->host()->download_image(data_url, false, 0, false, waiter); });
    ASSERT_TRUE(waiter->wait());
    EXPECT_EQ(waiter->m_status, 200);
    EXPECT_EQ(waiter->m_size, (std::pair<unsigned, unsigned>{40, 20}));
    EXPECT_EQ(evaluate(browser, "document.title"), "images");
}

// Every headless page window holds focus of its own, so only the focused
// side can be seen here: the emulation keeps it across navigations, and
// taking it back leaves the page as it was.
// Icons from another origin (a second server): loaded outside the page,
// their sizes judged from the header before anything decodes them.
TEST_F(ChromiumEnginePaths, FaviconDownloadsFromAnotherOriginAreBoundedBeforeDecoding) {
    BC_REQUIRE_CHROMIUM();
    auto icons = PageServer::start();
    ASSERT_TRUE(icons.has_value()) << icons.error().to_string();
    auto ctx = context("p");
    auto browser = open(ctx, m_server->url("/page", {{"title", "icons"}}));
    ASSERT_TRUE(browser);
    using Size = std::pair<unsigned, unsigned>;
    struct Case {
        std::string name;
        std::string url;
        int status;
        Size size;
        // The engine's debug line about it, "" for none.
        std::string why = "";
    };
    // The limit is 128 px. Of 16, 32 and 256 the 32 fits and comes unscaled; of 256 and 200
    // neither fits, so the smaller is scaled down. The 65535 px header would need about 17 GB as
    // RGBA, hence the refusal before decoding. Refused icons still report status 200.
    const std::vector<Case> cases = {
        {"a 16 px png", (*icons)->url("/favicon/png", {{"size", "16"}}), 200, {16, 16}},
        {"a 300 px png, scaled down", (*icons)->url("/favicon/png", {{"size", "300"}}), 200, {128, 128}},
        {"an ico of 16, 32 and 256: the largest within 128", (*icons)->url("/favicon/ico"), 200, {32, 32}},
        {"an ico of 200 and 256 only: the smallest, scaled",
         (*icons)->url("/favicon/ico", {{"sizes", "256,200"}}),
         200,
         {128, 128}},
        {"a header claiming 65535 px",
         (*icons)->url("/favicon/bomb"),
         200,
         {0, 0},
         "gives no image: 65535x65535 is over 4096 px"},
        {"svg", (*icons)->url("/favicon/svg"), 200, {0, 0}, "gives no image: no image of a known format"},
        {"html served as an icon",
         (*icons)->url("/favicon/html"),
         200,
         {0, 0},
         "gives no image: no image of a known format"},
        {"a 50 MB body", (*icons)->url("/favicon/huge"), 200, {0, 0}, "is over 1048576 bytes or unreadable"},
        {"404", (*icons)->url("/status", {{"code", "404"}}), 404, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto waiter = make_ref<PathsImageWaiter>();
        // The second argument marks the request as one for a favicon, unlike in the image test
        // above, and 128 is the size limit.
        on_ui([&] { browser->host()->download_image(c.url, true, 128, false, waiter); });
        ASSERT_TRUE(waiter->wait());
        EXPECT_EQ(waiter->m_status, c.status);
        EXPECT_EQ(waiter->m_size, c.size);
        std::vector<std::string> said;
        for (const auto& r : m_logs->records()) {
            // The quotes belong to the match: the plain /favicon/ico URL is a prefix of the one
            // with sizes, and the closing quote keeps their lines apart.
            if (r.target == "cef.chromium.favicon" && r.message.find("'" + c.url + "'") != std::string::npos) {
                said.push_back(r.message);
            }
        }
        const auto expected = c.why.empty()
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{fmt::format("download_image: '{}' {}", c.url, c.why)};
        // Read straight after wait() without polling, so the engine has to log its reason before
        // it calls the callback. Equality of the lists also means one line at most per icon.
        EXPECT_EQ(said, expected);
    }
    // The icon requests carried no cookies, and the user's page saw none of it.
    for (const auto& r : (*icons)->requests()) EXPECT_FALSE(r.header("Cookie").has_value()) << r.target;
    EXPECT_EQ(evaluate(browser, "document.title"), "icons");
}

// Icon URLs are read outside the page: at load, again when the page changes
// them, and the page cannot reach the binding that reports them.
TEST_F(ChromiumEnginePaths, IconUrlsAreReportedAtLoadAndOnChangeFromAWorldThePageCannotReach) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    // The page gets relative links, while these are absolute: the report has to carry resolved
    // URLs.
    const std::string first = m_server->url("/favicon/png", {{"size", "16"}});
    const std::string then = m_server->url("/favicon/png", {{"size", "32"}});
    auto browser =
        open(ctx,
             m_server->url("/favicon/page",
                           {{"icons", "/favicon/png?size=16"}, {"then", "/favicon/png?size=32"}, {"after_ms", "300"}}));
    ASSERT_TRUE(browser);
    EXPECT_TRUE(m_client->wait_for_icons("icons " + Json::array({first}).dump()));
    EXPECT_TRUE(m_client->wait_for_icons("icons " + Json::array({then}).dump()));
    EXPECT_EQ(evaluate(browser, "typeof window.__bcIcons"), "undefined");
    // Without links: the origin's /favicon.ico.
    on_ui([&] { browser->main_frame()->load_url(m_server->url("/page", {{"title", "plain"}})); });
    EXPECT_TRUE(m_client->wait_for_icons("icons " + Json::array({m_server->origin() + "/favicon.ico"}).dump()));
    // 10,000 links: the report holds the first 256.
    on_ui([&] { browser->main_frame()->load_url(m_server->url("/favicon/page", {{"count", "10000"}})); });
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& line : m_client->icons()) {
                // Earlier reports have no "&n=" in them, so a match comes from the page with
                // 10,000 links.
                if (line.find("&n=9") != std::string::npos || line.find("&n=255") != std::string::npos) return true;
            }
            return false;
        },
        k_paths_wait));
    for (const auto& line : m_client->icons()) {
        if (!line.starts_with("icons ") || line.find("&n=") == std::string::npos) continue;
        // Skips the 6 characters of "icons " to leave the JSON list. Links are numbered from 0, so
        // the last of 256 carries n=255.
        const auto list = Json::parse(line.substr(6));
        EXPECT_EQ(list.size(), 256u);
        EXPECT_EQ(list.back(), m_server->url("/favicon/png", {{"size", "256"}, {"n", "255"}}));
    }
}

TEST_F(ChromiumEnginePaths, SetFocusKeepsThePageFocusedAcrossNavigations) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, m_server->url("/page", {{"title", "focus"}}));
    ASSERT_TRUE(browser);
    on_ui([&] { browser->host()->set_focus(true); });
    EXPECT_EQ(evaluate(browser, "document.hasFocus()"), true);
    on_ui([&] { browser->main_frame()->load_url(m_server->url("/page", {{"title", "next"}})); });
    // Waiting for the new title makes sure the next hasFocus() is answered by the new page and not
    // by the old one.
    ASSERT_TRUE(eventually([&] { return evaluate(browser, "document.title") == "next"; }, k_paths_wait));
    EXPECT_EQ(evaluate(browser, "document.hasFocus()"), true);
    on_ui([&] { browser->host()->set_focus(false); });
    EXPECT_EQ(evaluate(browser, "document.visibilityState"), "visible");
}

// The first click on a view comes with its focus: input sent while the focus
// change is unanswered waits for it, in order and bounded, so a press cannot
// overtake the change (such a press was lost now and then).
TEST_F(ChromiumEnginePaths, InputSentDuringAFocusChangeArrivesAfterItInOrderUpToItsBound) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, m_server->url("/page", {{"title", "presses"}}));
    ASSERT_TRUE(browser);
    // The listeners take part in the capture phase and add one letter per event, so the joined
    // string shows both number and order. The final 1 gives the evaluation a simple result.
    EXPECT_EQ(evaluate(browser,
                       "window.__seen = []; addEventListener('mousedown', () => __seen.push('d'), true);"
                       " addEventListener('mouseup', () => __seen.push('u'), true); 1"),
              1);
    constexpr int messages = 300;
    // The bound under test: of 300 messages the first 256 are accepted and the other 44 refused.
    // As 256 is even, the last one held is a release and no button stays down.
    constexpr int held = 256;
    int accepted = 0;
    on_ui([&] {
        // The focus change and the burst share one UI task, so the messages follow the change
        // directly and find it unanswered.
        browser->host()->set_focus(true);
        for (int i = 0; i < messages; ++i) {
            accepted += browser->host()->send_dev_tools_message(
                json::dump(Json{{"id", 1950000 + i},
                                {"method", "Input.dispatchMouseEvent"},
                                {"params",
                                 {{"type", i % 2 == 0 ? "mousePressed" : "mouseReleased"},
                                  {"x", 20},
                                  {"y", 20},
                                  {"button", "left"},
                                  {"clickCount", 1}}}}));
        }
    });
    EXPECT_EQ(accepted, held);
    ASSERT_TRUE(eventually([&] { return evaluate(browser, "__seen.length") == held; }, k_paths_wait))
        << evaluate(browser, "__seen.length");
    std::string expected;
    // 256 / 2 = 128 pairs. A lost, doubled or reordered event would change the string.
    for (int i = 0; i < held / 2; ++i) expected += "du";
    EXPECT_EQ(evaluate(browser, "__seen.join('')"), expected);
    EXPECT_EQ(evaluate(browser, "document.hasFocus()"), true);
    // With the change answered, input goes straight out again.
    on_ui([&] {
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            EXPECT_TRUE(browser->host()->send_dev_tools_message(json::dump(
                Json{{"id", 1951000 + (type[5] == 'P' ? 0 : 1)},
                     {"method", "Input.dispatchMouseEvent"},
                     {"params", {{"type", type}, {"x", 20}, {"y", 20}, {"button", "left"}, {"clickCount", 1}}}})));
        }
    });
    EXPECT_TRUE(eventually([&] { return evaluate(browser, "__seen.length") == held + 2; }, k_paths_wait));
}

// An input event Chromium refuses never reaches the page: the refusal is
// logged with Chromium's reason; what it accepts is not.
TEST_F(ChromiumEnginePaths, InputThatChromiumRefusesIsLoggedWithItsReason) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, m_server->url("/page", {{"title", "refused input"}}));
    ASSERT_TRUE(browser);
    struct Case {
        const char* what;
        Json params;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a press", {{"type", "mousePressed"}, {"x", 5}, {"y", 5}, {"button", "left"}, {"clickCount", 1}}, false},
        {"an unknown type", {{"type", "mouseTeleported"}, {"x", 5}, {"y", 5}}, true},
        {"no coordinates", {{"type", "mouseMoved"}}, true},
        {"a release", {{"type", "mouseReleased"}, {"x", 5}, {"y", 5}, {"button", "left"}, {"clickCount", 1}}, false},
    };
    // The browser's identifier is part of the prefix, so refusals are counted for this tab alone.
    const std::string prefix =
        fmt::format("browser {}: Chromium refused Input.dispatchMouseEvent: ", browser->identifier());
    const auto refusals = [&] {
        std::vector<std::string> seen;
        for (const auto& r : m_logs->records()) {
            if (r.level == log::Level::Warn && r.message.starts_with(prefix)) seen.push_back(r.message);
        }
        return seen;
    };
    std::size_t expected = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        on_ui([&] {
            EXPECT_TRUE(browser->host()->send_dev_tools_message(json::dump(Json{{"id", 1952000 + static_cast<int>(i)},
                                                                                {"method", "Input.dispatchMouseEvent"},
                                                                                {"params", cases[i].params}})));
        });
        // A page round trip after it: its answer has come by then.
        EXPECT_EQ(evaluate(browser, "1"), 1);
        if (cases[i].refused) ++expected;
        // For an accepted event the count already matches, so this passes on the first try; the
        // round trip before it is what gives an unwanted line time to appear.
        EXPECT_TRUE(eventually([&] { return refusals().size() == expected; }, k_paths_wait))
            << fmt::format("{}", refusals());
        // The size check also guards back(): a refused case has expected at 1 or more, so the list
        // is not empty here.
        if (cases[i].refused && refusals().size() == expected) {
            EXPECT_GT(refusals().back().size(), prefix.size()) << "with Chromium's reason";
        }
    }
    // A page that keeps at it gets twenty lines, the last saying so.
    on_ui([&] {
        // Two refusals were logged by the cases above, so 18 of these 40 bring the tab to its
        // limit of 20 and the other 22 leave no line.
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(browser->host()->send_dev_tools_message(json::dump(Json{
                {"id", 1953000 + i}, {"method", "Input.dispatchMouseEvent"}, {"params", {{"type", "mouseMoved"}}}})));
        }
    });
    EXPECT_EQ(evaluate(browser, "1"), 1);
    EXPECT_TRUE(eventually([&] { return refusals().size() == 20; }, k_paths_wait)) << refusals().size();
    // Another round trip after the count reached 20, so that a 21st line would have time to arrive
    // before the list is taken for the final check.
    EXPECT_EQ(evaluate(browser, "2"), 2);
    const auto logged = refusals();
    ASSERT_EQ(logged.size(), 20u);
    EXPECT_TRUE(logged.back().ends_with("; later refusals of this tab are not logged")) << logged.back();
}

TEST_F(ChromiumEnginePaths, TheViewportFollowsTheWindowBounds) {
    BC_REQUIRE_CHROMIUM();
    auto ctx = context("p");
    auto browser = open(ctx, m_server->url("/tall"), Rect{0, 0, 900, 700});
    ASSERT_TRUE(browser);
    const std::string size = "[innerWidth, innerHeight]";
    EXPECT_EQ(evaluate(browser, size), Json::parse("[900,700]"));
    struct Case {
        Rect bounds;
        Json viewport;
    };
    // The first case also moves the window to 10, 20: the page's viewport must follow the width
    // and height and ignore the position.
    for (const auto& c : std::vector<Case>{{{10, 20, 640, 480}, Json::parse("[640,480]")},
                                           {{0, 0, 1024, 768}, Json::parse("[1024,768]")}}) {
        SCOPED_TRACE(c.viewport.dump());
        on_ui([&] { m_windows.front()->set_bounds(c.bounds); });
        // Polled because set_bounds returns before the page has taken on its new size.
        EXPECT_TRUE(eventually([&] { return evaluate(browser, size) == c.viewport; }, k_paths_wait))
            << evaluate(browser, size);
        on_ui([&] {
            EXPECT_EQ(m_windows.front()->bounds().width, c.bounds.width);
            EXPECT_EQ(m_windows.front()->bounds().height, c.bounds.height);
        });
    }
}

}  // namespace
}  // namespace bc::platform::cef::chromium
