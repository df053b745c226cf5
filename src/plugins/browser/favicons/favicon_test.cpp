// Favicons on the tab core with the model engine: the chain over a page's
// icon list, the disk cache under a temporary local data folder, the events.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/cef/model/model_engine.hpp"
#include "platform/image/image.hpp"
#include "plugins/browser/favicons/favicon.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
namespace fs = std::filesystem;
using platform::image::Bitmap;
using platform::shell::testing::RunningApp;

// The log target the tests read. Most checks compare whole lines, level included, so rewording a
// log message in the favicon code fails them.
constexpr std::string_view favicon_log = "brindlecourt_lib::plugins::browser::favicon";

// A one-colour RGBA bitmap of side x side pixels, four bytes each: square(32, 2) holds 1,024
// pixels in 4,096 bytes. The shade tells one frame from another after a round trip through PNG,
// and the alpha of 200 makes a lost or altered alpha channel show up too.
Bitmap square(std::uint32_t side, std::uint8_t shade) {
    Bitmap b{side, side, {}};
    for (std::uint32_t i = 0; i < side * side; ++i) b.rgba.insert(b.rgba.end(), {shade, 0, 0, 200});
    return b;
}

// The scripted answer to one image download. The frames are the sizes the engine may pick from;
// icon_of({}, 500) is a download that fails.
cef::model::ImagePlan icon_of(std::vector<Bitmap> frames, int status = 200) {
    cef::model::ImagePlan plan;
    plan.http_status = status;
    plan.frames = std::move(frames);
    return plan;
}

// The request the engine should have recorded for a URL. The 128 is kMaxImageSize written out, so
// a change of that constant fails every comparison made with it.
cef::model::ImageRequest asked(std::string url) { return {std::move(url), true, 128, false}; }

// Sets a file's modification time `age` before now (negative: in the future).
void age_file(const fs::path& path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    // Cutting to whole seconds drops the fraction, which makes the file up to one second older
    // than asked. Cases close to the freshness limit have to leave room for that.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    // A fatal assertion in a helper returns from the helper only, so after a failure here the
    // calling test still runs on, with the file's time unchanged.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs each test on a fresh tab core with the model engine and a data folder of its own. Chains
// start either through a page load (open_tab) or directly (start_chain), and are judged by three
// records: the events, the engine's image requests and the log.
class FaviconTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_data.path().empty());
        testing::reset_tab_core();
        // The recorder is given both favicon event names, so a test can also notice an icon that
        // went out under the wrong one.
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events,
                                                 {"favicon-event", "popup-header-event"});
        // The favicons the test's tabs were handed: direct chains share them.
        m_favicons = services::installed()->favicons;
        // Asking for the path also creates the folder, so tests may put cache files in it before
        // any chain has run.
        const auto folder = paths::favicons_path();
        ASSERT_TRUE(folder.has_value());
        m_folder = *folder;
    }
    void TearDown() override { testing::finish_model_tab_core(m_app, *m_engine); }

    // Lets the tab work finish, but a PNG still being written on the blocking pool may be
    // announced later. Tests that expect a downloaded icon therefore use wait_events.
    void settle() { testing::settle_tab_work(*m_app); }
    void open_tab(const std::string& id, const std::string& url) {
        EXPECT_EQ(m_app->invoke("create_browser_tab", testing::tab_args(id, url)).value, Json(true));
        settle();
    }
    // Hands a URL list straight to download_next, without a page load, through the tab's browser.
    // It goes through on_main because download_next must run on the UI thread.
    void start_chain(const std::string& id, std::vector<std::string> urls) {
        m_app->on_main([&] {
            m_favicons->download_next(testing::test_tabs().tab_browser(id), favicon::FaviconTarget::for_tab(id), urls);
        });
        settle();
    }
    // The blocking pool writes and announces: waits (bounded) for `count` events.
    std::vector<std::string> wait_events(std::size_t count) {
        // At most 500 rounds of 10 ms, about five seconds. Running out of time is no error here:
        // the events seen so far are returned and the caller's comparison fails. The loop stops as
        // soon as `count` is reached, so a surplus event that comes later stays for the next take.
        for (int i = 0; i < 500 && m_events.seen().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            m_app->settle();
        }
        return m_events.take();
    }
    // The recorder's text for a tab's icon: event name, a space, the JSON payload. As it is
    // compared as text, a field added to the payload fails the tests.
    std::string favicon_event(const std::string& id, const fs::path& path) {
        return "favicon-event " +
               Json{{"status", "ok"}, {"data", {{"id", id}, {"favicon_path", path.string()}}}}.dump();
    }
    // Uses the same cache_file as the code under test, so these tests would not notice a changed
    // naming scheme; the FaviconCacheFile test pins that with a literal.
    fs::path file_of(std::string_view url) { return favicon::cache_file(m_folder, url); }
    // Taking the log empties it, so a bare log() call discards what came before and the next one
    // returns only newer lines.
    std::vector<std::string> log() { return m_app->take_log(favicon_log); }

    // Declared before m_xdg, which reads its path, and so destroyed after it: the variable is
    // restored before the folder goes. Both exist before SetUp starts the application, which then
    // finds its data folder here.
    paths::testing::TempFolder m_data;
    paths::testing::ScopedVariable m_xdg{"XDG_DATA_HOME", m_data.path().string()};
    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabEventRecorder m_events;
    fs::path m_folder;
    std::shared_ptr<favicon::Favicons> m_favicons;
};

TEST(FaviconCacheFile, TheNameIsTheUrlsSha256InLowerCaseHex) {
    const auto path = favicon::cache_file("/c", "https://a.test/icon.png");
    // The literal fixes the name on disk. With another name, files cached earlier would no longer
    // be found.
    EXPECT_EQ(path, fs::path("/c/e81acba266a4e7a4eb58495676f3fc5871820757482025f2906466f5367353fe.png"));
    EXPECT_EQ(favicon::cache_file("/c", "https://a.test/icon.png"), path);
    // The URL is hashed as it stands: even an empty query makes another file.
    EXPECT_NE(favicon::cache_file("/c", "https://a.test/icon.png?"), path);
}

TEST_F(FaviconTest, APagesIconsAreTriedInOrderAndTheFirstImageIsStoredAsPngAndAnnounced) {
    // No image is scripted for the first URL, so the model engine answers it with 404 and the
    // chain moves on to the second.
    const std::string missing = "https://a.test/missing.ico", icon = "https://a.test/icon.png";
    cef::model::LoadPlan page;
    page.favicon_urls = {missing, icon};
    m_engine->script_load("https://a.test/", page);
    // The engine picks the largest size within 128 px.
    m_engine->script_image(icon, icon_of({square(16, 1), square(32, 2), square(256, 3)}));
    log();
    open_tab("a", "https://a.test/");
    EXPECT_EQ(wait_events(1), std::vector<std::string>{favicon_event("a", file_of(icon))});
    EXPECT_EQ(m_engine->image_requests(), (std::vector{asked(missing), asked(icon)}));
    std::ifstream in(file_of(icon), std::ios::binary);
    const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
    const auto stored = platform::image::decode_png(png);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    // Shade 2 proves that the 32 px frame was stored: 256 is over the limit of 128, and 32 beats
    // 16.
    EXPECT_EQ(*stored, square(32, 2));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "DEBUG download_next: cache miss for 'https://a.test/missing.ico'",
                         "DEBUG on_download_image_finished: no image for 'https://a.test/missing.ico' (http 404), "
                         "candidates left: 1",
                         "DEBUG download_next: cache miss for 'https://a.test/icon.png'"}));
    // The next load: the failed URL is passed over and the fresh file serves.
    m_app->on_main([&] { testing::test_tabs().tab_browser("a")->reload(); });
    EXPECT_EQ(wait_events(1), std::vector<std::string>{favicon_event("a", file_of(icon))});
    EXPECT_EQ(m_engine->image_requests().size(), 2u);
    // The cache is looked up before the failed set, so the missing icon logs a miss again before
    // it is passed over. The hit on the second icon logs nothing.
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "DEBUG download_next: cache miss for 'https://a.test/missing.ico'",
                  "DEBUG download_next: 'https://a.test/missing.ico' is in the failed set, trying next candidate"}));
}

// A kept icon is announced to the application of its tab's record: while
// that application is gone a load announces nothing, though the process's
// handle still names this one.
TEST_F(FaviconTest, AnIconIsAnnouncedOnlyToTheApplicationOfItsTabsRecord) {
    const std::string icon = "https://a.test/icon.png";
    cef::model::LoadPlan page;
    page.favicon_urls = {icon};
    m_engine->script_load("https://a.test/", page);
    m_engine->script_image(icon, icon_of({square(16, 1)}));
    open_tab("a", "https://a.test/");
    ASSERT_EQ(wait_events(1), std::vector<std::string>{favicon_event("a", file_of(icon))});
    struct Case {
        const char* name;
        bool gone;
        std::vector<std::string> events;
    };
    // The order matters: the first case takes the application away and the second puts it back.
    // The event in the second case shows that the silence in the first came from the missing
    // application and not from the cache.
    for (const auto& c : {Case{"its application gone", true, {}},
                          Case{"its application there", false, {favicon_event("a", file_of(icon))}}}) {
        SCOPED_TRACE(c.name);
        if (c.gone) {
            testing::give_installed_record_a_gone_application();
        } else {
            services::installed()->application->set(m_app->app());
        }
        // The file is fresh: the load announces it at once, from the cache.
        m_app->on_main([&] { testing::test_tabs().tab_browser("a")->reload(); });
        settle();
        // Taking the events also clears them, so each case starts from none.
        EXPECT_EQ(m_events.take(), c.events);
    }
}

TEST_F(FaviconTest, TheAgeOfTheFirstCachedFileDecidesWhetherItIsFetchedAgain) {
    const std::string first = "https://a.test/1.png", second = "https://a.test/2.png";
    // No load is scripted for this page; the tab is there to lend its browser to the chains
    // started below.
    open_tab("a", "https://b.test/");
    struct Case {
        std::string name;
        std::chrono::seconds age;
        bool download_answers;
        std::vector<cef::model::ImageRequest> requests;
        std::size_t events;
    };
    using namespace std::chrono_literals;
    // The limit is 604,800 seconds. Five days are 432,000, so the file is served alone. Eight days
    // are 691,200: the old file is announced at once and fetched again, and a good download
    // announces the same path a second time. If that fetch fails the chain ends, since an icon has
    // already been served. The two-second margin covers the second age_file may add and the time
    // the test takes.
    const std::vector<Case> cases = {
        {"five days old: served, nothing fetched", 5 * 86400s, true, {}, 1},
        {"two seconds short of seven days: still fresh", 604800s - 2s, true, {}, 1},
        {"in the future: fresh", -86400s, true, {}, 1},
        {"eight days old: served, fetched again, announced again", 8 * 86400s, true, {asked(first)}, 2},
        {"eight days old, the fetch fails: no more events, the second is not tried",
         8 * 86400s,
         false,
         {asked(first)},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty failed set, in the installed record's application.
        m_favicons = std::make_shared<favicon::Favicons>([app = m_app->app()] { return events::Application(app); });
        m_events.take();
        { std::ofstream(file_of(first)) << "old"; }
        // Must follow the write above, which sets the modification time to now.
        age_file(file_of(first), c.age);
        m_engine->script_image(first, c.download_answers ? icon_of({square(16, 9)}) : icon_of({}, 500));
        // The second icon would succeed if asked for, so its absence from the requests shows that
        // the chain stopped at the first.
        m_engine->script_image(second, icon_of({square(16, 7)}));
        // The engine's request list grows over all cases; only what comes after this count belongs
        // to the current one.
        const auto before = m_engine->image_requests().size();
        start_chain("a", {first, second});
        const auto events = wait_events(c.events);
        EXPECT_EQ(events, std::vector<std::string>(c.events, favicon_event("a", file_of(first))));
        const auto all = m_engine->image_requests();
        EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.requests);
        // wait_events returned as soon as the expected number was there. This pause gives a
        // surplus announcement time to arrive and be caught.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_app->settle();
        EXPECT_EQ(m_events.take(), std::vector<std::string>{});
    }
}

TEST_F(FaviconTest, APopupsIconGoesToItsParentsHeader) {
    const std::string icon = "https://pop.test/i.png";
    cef::model::LoadPlan page;
    page.favicon_urls = {icon};
    m_engine->script_load("https://pop.test/", page);
    m_engine->script_image(icon, icon_of({square(16, 4)}));
    open_tab("a", "https://a.test/");
    EXPECT_EQ(m_app->invoke("open_browser_tab", Json{{"id", "a"}}).value, Json(nullptr));
    settle();
    m_events.take();
    // Taken before the pop-up opens, so the last browser is still the tab's own.
    const auto opener = m_engine->browser_ids().back();
    m_app->on_main(
        [&] { (void)m_engine->open_popup(opener, "https://pop.test/", cef::WindowOpenDisposition::new_popup); });
    settle();
    std::vector<std::string> icon_events;
    // Counting events would not do here, because the parent's header event can also come without
    // an icon. The loop looks through everything seen so far for a PNG path and stops at the first
    // round that finds one, so no event is collected twice.
    for (int i = 0; i < 500 && icon_events.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_app->settle();
        for (const auto& e : m_events.seen()) {
            if (e.find("favicon") != std::string::npos && e.find(".png") != std::string::npos) icon_events.push_back(e);
        }
    }
    // The icon travels in a full header payload in which the fields it does not concern are null.
    const Json header = {{"status", "ok"},
                         {"data",
                          {{"parent_id", "a"},
                           {"active", true},
                           {"url", nullptr},
                           {"title", nullptr},
                           {"favicon_path", file_of(icon).string()},
                           {"presentation", nullptr}}}};
    EXPECT_EQ(icon_events, std::vector<std::string>{"popup-header-event " + header.dump()});
    // rfind with position 0 tests for a prefix: the pop-up's icon must not also appear as a tab's
    // own.
    for (const auto& e : m_events.take()) EXPECT_EQ(e.rfind("favicon-event", 0), std::string::npos) << e;
}

TEST_F(FaviconTest, APageCannotGrowTheWorkOrTheFailedSetWithoutBound) {
    open_tab("a", "https://a.test/");
    log();
    // 10,000 links that all fail: the first 16 are fetched.
    std::vector<std::string> links;
    for (int i = 0; i < 10000; ++i) links.push_back(fmt::format("https://a.test/{}.ico", i));
    start_chain("a", links);
    // Equals kMaxCandidates; the other 9,984 links are dropped without a request.
    ASSERT_EQ(m_engine->image_requests().size(), 16u);
    EXPECT_EQ(m_engine->image_requests().back(), asked("https://a.test/15.ico"));
    const auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "DEBUG download_next: trying the first 16 of 10000 candidates");
    EXPECT_EQ(lines.back(), "DEBUG download_next: no candidates left");
    // A 2 MiB data: URL is skipped unfetched.
    const std::string huge = "data:image/png;base64," + std::string(favicon::kMaxUrlBytes, 'A');
    // The data: URL is its 22-byte prefix longer than kMaxUrlBytes. Skipping it does not end the
    // chain: the next candidate is still fetched.
    start_chain("a", {huge, "https://a.test/after.png"});
    EXPECT_EQ(m_engine->image_requests().back(), asked("https://a.test/after.png"));
    EXPECT_EQ(log().front(), fmt::format("DEBUG download_next: skipping an icon URL of {} bytes", huge.size()));
    // The failed set keeps the latest 4,096 failures: the oldest is tried again.
    for (int round = 1; round <= 300; ++round) {
        // Batches of 16, because a chain tries no more than that. The 300 rounds add 4,800
        // failures to the 17 fetched above, 4,817 in all, so the set has dropped its oldest
        // entries, 0.ico among them.
        std::vector<std::string> batch;
        for (int i = 0; i < 16; ++i) batch.push_back(fmt::format("https://a.test/r{}-{}.ico", round, i));
        start_chain("a", batch);
    }
    log();
    EXPECT_EQ(m_favicons->failed_count(), favicon::kFailedUrlCapacity);
    const auto before = m_engine->image_requests().size();
    start_chain("a", {"https://a.test/0.ico"});
    start_chain("a", {"https://a.test/r300-15.ico"});
    // One request for two chains: 0.ico has left the set and is fetched again, while r300-15.ico,
    // the newest failure of the batches, is passed over.
    EXPECT_EQ(m_engine->image_requests().size(), before + 1);
    EXPECT_EQ(m_engine->image_requests().back(), asked("https://a.test/0.ico"));
}

TEST_F(FaviconTest, AFolderInPlaceOfTheCacheFileFailsTheWriteAndLeavesNothing) {
    const std::string icon = "https://a.test/icon.png";
    // A directory under the cache file's name does not count as a cached icon, so the download
    // goes ahead; the final rename then fails, as a file cannot replace a directory.
    fs::create_directory(file_of(icon));
    m_engine->script_image(icon, icon_of({square(16, 4)}));
    open_tab("a", "https://a.test/");
    log();
    start_chain("a", {icon});
    std::vector<std::string> lines;
    // The warning comes from the blocking pool, later than the cache miss line. Since log()
    // empties the log, the lines are gathered over the rounds.
    for (int i = 0; i < 500 && lines.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto& l : log()) lines.push_back(std::move(l));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind(fmt::format("WARN on_download_image_finished: write \"{}\" failed: failed to rename ",
                                         file_of(icon).string()),
                             0),
              0u)
        << lines[1];
    EXPECT_NE(lines[1].find("Is a directory"), std::string::npos) << lines[1];
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(m_folder)) left.push_back(e.path());
    // Only the directory is left, so the temporary .part file was removed after the failed rename.
    EXPECT_EQ(left, std::vector<fs::path>{file_of(icon)});
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
    // A failed write is not a failed URL: the icon did arrive, and a later chain may fetch it
    // again.
    EXPECT_EQ(m_favicons->failed_count(), 0u);
}

TEST_F(FaviconTest, FaviconsBeingAFileEndsTheChainWithItsError) {
    open_tab("a", "https://a.test/");
    // Done after the tab is open, since starting up needs the folder. A plain file in its place
    // then makes creating it fail.
    fs::remove_all(m_folder);
    { std::ofstream(m_folder) << "not a folder"; }
    log();
    start_chain("a", {"https://a.test/icon.png"});
    const auto lines = log();
    // The single line shows that the chain ended before any cache lookup; a lookup would have
    // logged a miss.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR download_next: favicons_path: failed to create ", 0), 0u) << lines[0];
    EXPECT_EQ(m_engine->image_requests(), std::vector<cef::model::ImageRequest>{});
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
}

TEST_F(FaviconTest, ADownloadThatNeverAnswersReleasesTheBrowserWhenTheTabCloses) {
    const std::string slow = "https://a.test/slow.png";
    cef::model::ImagePlan never;
    never.never_answers = true;
    m_engine->script_image(slow, never);
    open_tab("a", "https://a.test/");
    start_chain("a", {slow, "https://a.test/next.png"});
    EXPECT_EQ(m_engine->pending_image_callbacks(), 1u);
    (void)store::close_tab(testing::test_tabs(), "a");
    settle();
    // Closing the tab drops the callback without an answer. The browser count below then falls to
    // zero, so nothing in the chain still holds the browser.
    EXPECT_EQ(m_engine->pending_image_callbacks(), 0u);
    EXPECT_EQ(m_engine->counts().browsers, 0u);
    // The second URL is not tried: a download cut off by its tab closing does not continue that
    // tab's chain.
    EXPECT_EQ(m_engine->image_requests(), std::vector{asked(slow)});
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
}

// Two tabs of one page name the same icons at once: each URL is fetched once,
// the second chain waiting for the first's download, and both tabs get the
// icon that came.
TEST_F(FaviconTest, TwoTabsNamingTheSameIconsAtOnceFetchEachOnceAndBothGetTheIcon) {
    const std::string missing = "https://a.test/missing.ico", gone = "https://a.test/gone.png",
                      icon = "https://a.test/icon.png";
    m_engine->script_image(icon, icon_of({square(16, 1)}));
    open_tab("a", "https://a.test/");
    open_tab("b", "https://a.test/");
    // Both chains start in one UI-thread task, so the second finds the first's download still
    // under way. With start_chain the first would settle in between, and the second would meet the
    // failed set instead of a pending download.
    m_app->on_main([&] {
        for (const char* id : {"a", "b"}) {
            m_favicons->download_next(testing::test_tabs().tab_browser(id), favicon::FaviconTarget::for_tab(id),
                                      {missing, gone, icon});
        }
    });
    auto events = wait_events(2);
    // Which tab is told first is not part of the rule, so the order is removed before comparing.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{favicon_event("a", file_of(icon)), favicon_event("b", file_of(icon))}));
    // Three requests, not six: the second chain waited at each URL, took over the two failures and
    // then shared the icon.
    EXPECT_EQ(m_engine->image_requests(), (std::vector{asked(missing), asked(gone), asked(icon)}));
    EXPECT_EQ(m_favicons->in_flight_count(), 0u);
}

// The tab whose download the other waits for closes before it answers: the
// waiting tab fetches the icon itself.
TEST_F(FaviconTest, AWaitingChainFetchesItselfWhenTheDownloadItWaitsForGoesUnanswered) {
    const std::string slow = "https://a.test/slow.png";
    cef::model::ImagePlan never;
    never.never_answers = true;
    m_engine->script_image(slow, never);
    open_tab("a", "https://a.test/");
    open_tab("b", "https://a.test/");
    start_chain("a", {slow});
    start_chain("b", {slow});
    // The second chain sent no request of its own; it is waiting for the first tab's download.
    EXPECT_EQ(m_engine->image_requests(), std::vector{asked(slow)});
    (void)store::close_tab(testing::test_tabs(), "a");
    settle();
    EXPECT_EQ(m_engine->image_requests(), (std::vector{asked(slow), asked(slow)}));
    EXPECT_EQ(m_engine->pending_image_callbacks(), 1u);
    // The download under way is now the second tab's own: the first one's entry was removed when
    // its tab closed, or this URL would have stayed blocked.
    EXPECT_EQ(m_favicons->in_flight_count(), 1u);
    (void)store::close_tab(testing::test_tabs(), "b");
    settle();
    EXPECT_EQ(m_engine->pending_image_callbacks(), 0u);
    EXPECT_EQ(m_favicons->in_flight_count(), 0u);
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
}

// A tab's announcement reuses one payload per thread: a listener that
// announces again from within the emit must not change what the others get.
TEST_F(FaviconTest, AnAnnouncementFromWithinAListenerLeavesTheOuterOneWhole) {
    // Neither file exists; the announcement only carries the path.
    const fs::path outer = m_folder / "outer.png", inner = m_folder / "inner.png";
    std::vector<std::string> seen;
    bool nested = false;
    const auto first = m_app->app().listen("favicon-event", [&](const platform::shell::EventDelivery& delivery) {
        // The flag lets only the first delivery announce again; without it the listener would call
        // itself without end.
        if (!nested) {
            nested = true;
            favicon::emit_favicon(m_app->app(), favicon::FaviconTarget::for_tab("b"), inner);
        }
        // The payload is read after the nested announcement. If that one had overwritten the outer
        // payload, this line would record tab b twice.
        seen.push_back("first " + delivery.payload.dump());
    });
    const auto second = m_app->app().listen("favicon-event", [&](const platform::shell::EventDelivery& delivery) {
        seen.push_back("second " + delivery.payload.dump());
    });
    m_app->on_main([&] { favicon::emit_favicon(m_app->app(), favicon::FaviconTarget::for_tab("a"), outer); });
    m_app->app().unlisten(first);
    m_app->app().unlisten(second);
    const auto payload = [](const std::string& id, const fs::path& path) {
        return Json{{"status", "ok"}, {"data", {{"id", id}, {"favicon_path", path.string()}}}}.dump();
    };
    // The inner announcement reaches both listeners before the outer one goes on to the second, so
    // b's two lines come first. The last entry is the critical one: the second listener must still
    // get a's payload.
    EXPECT_EQ(seen, (std::vector<std::string>{"first " + payload("b", inner), "second " + payload("b", inner),
                                              "first " + payload("a", outer), "second " + payload("a", outer)}));
    // The kept payload serves the next announcement as the first.
    m_events.take();
    m_app->on_main([&] { favicon::emit_favicon(m_app->app(), favicon::FaviconTarget::for_tab("c"), inner); });
    EXPECT_EQ(m_events.take(), std::vector<std::string>{favicon_event("c", inner)});
}

TEST(FaviconWrite, ABitmapShortOfItsSizeIsRefusedAndExtraBytesAreAccepted) {
    paths::testing::TempFolder folder;
    const auto path = folder.path() / "x.png";
    // 16 x 16 RGBA needs 1,024 bytes: 1,000 is 24 short and refused, 1,100 has 76 to spare, which
    // are ignored.
    const std::vector<std::uint8_t> thousand(1000, 1), eleven_hundred(1100, 1);
    const auto refused = favicon::write_png(path, 16, 16, thousand);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "1000 bytes is not 16x16 rgba");
    // The size is checked before anything is put at the path, so a refusal leaves no file there.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(favicon::write_png(path, 16, 16, eleven_hundred).has_value());
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(platform::image::decode_png(png)->width, 16u);
    // Only the finished file is left: the temporary one was renamed.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(folder.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"x.png"});
}

}  // namespace
}  // namespace bc::plugins::browser
