// The download records, the update rule and the registries without an
// application: state tables, names, the store-package rule, the controller's
// bookkeeping and a race of registrations against the exit's questions.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugins/browser/downloads/background.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/downloads/handler.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::browser::downloads {
namespace {

namespace cef = platform::cef;
using meta::DownloadMeta;
using meta::DownloadState;

// An engine item in a fixed condition (the interface's own answers).
class FixedItem final : public cef::DownloadItem {
public:
    // With these defaults no condition holds, which is the "nothing known" row of the state table.
    // The engine id 7 shows up in the warning expected there.
    bool complete = false, canceled = false, interrupted = false, in_progress = false;
    std::int64_t speed = 0;
    std::uint32_t engine_id = 7;
    std::string address = "https://files.test/a.bin";
    std::uint32_t id() const override { return engine_id; }
    std::string url() const override { return address; }
    std::string original_url() const override { return address; }
    // The path stays empty, so handle_download_updated treats the item as one without a target: a
    // Pending record then stays as it is until the item is cancelled.
    std::string full_path() const override { return {}; }
    std::int64_t received_bytes() const override { return 0; }
    std::int64_t total_bytes() const override { return -1; }
    bool is_in_progress() const override { return in_progress; }
    bool is_complete() const override { return complete; }
    bool is_canceled() const override { return canceled; }
    bool is_interrupted() const override { return interrupted; }
    int percent_complete() const override { return -1; }
    std::int64_t current_speed() const override { return speed; }
    std::int64_t end_time() const override { return 0; }
};

// Counts what the controller asks of an engine download.
class CountingControl final : public cef::DownloadItemCallback {
public:
    // One flag answers both pause and resume. A refused call is counted too, so a test can tell
    // "asked and refused" from "never asked".
    explicit CountingControl(bool can_pause) : m_can_pause(can_pause) {}
    void cancel() override { ++cancels; }
    bool pause() override {
        ++pauses;
        return m_can_pause;
    }
    bool resume() override {
        ++resumes;
        return m_can_pause;
    }
    // Atomic because in the race test a worker thread's update may cancel a control while a posted
    // task uses it on the UI thread.
    std::atomic<int> cancels{0}, pauses{0}, resumes{0};

private:
    bool m_can_pause;
};

// Filtering by target keeps lines from other modules out of the exact comparisons below.
std::vector<std::string> lines(const std::shared_ptr<log::testing::CaptureLogger>& log, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : log->records()) {
        if (r.target == target) out.push_back(r.message);
    }
    return out;
}

// Gives each test its own registries and a model engine whose UI thread is the test's thread.
// Controller calls made from the test body therefore take effect before they return, while calls
// from other threads wait for a pump.
class DownloadRegistries : public ::testing::Test {
protected:
    void SetUp() override {
        // This thread is the engine's UI thread: posted work runs when pumped.
        m_engine = cef::model::ModelEngine::standalone(runtime::real_clock());
        ASSERT_TRUE(cef::install_engine(m_engine));
        // Drops what was logged up to here, so that a test compares only its own lines.
        m_log->take();
    }
    // The pump comes first, so tasks that other threads posted run while the engine is still
    // installed. Only then is it uninstalled and shut down.
    void TearDown() override {
        (void)m_engine->pump();
        (void)cef::uninstall_engine();
        m_engine->shutdown();
    }
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    // The downloads under test, with no tab core above them.
    state::RegistriesRef m_downloads = std::make_shared<state::Registries>();
    // Takes the metas mutex itself, so the caller must not hold it. The id is copied before the
    // record is moved into the map, because it is still needed as the return value.
    std::string add(DownloadMeta m) {
        auto& metas = m_downloads->metas;
        std::lock_guard lock(metas.mutex);
        const std::string id = m.id;
        metas.value.insert_or_assign(id, std::move(m));
        return id;
    }
    // Returns a copy, which stays valid when the map entry is erased. That is why a result can be
    // passed straight to finish_download.
    std::optional<DownloadMeta> find(const std::string& id) {
        auto& metas = m_downloads->metas;
        std::lock_guard lock(metas.mutex);
        auto it = metas.value.find(id);
        if (it == metas.value.end()) return std::nullopt;
        return it->second;
    }
    std::shared_ptr<log::testing::CaptureLogger> m_log = log::testing::process_capture();
};

// The same item can give different answers depending on the previous state. A complete item stays
// Pending after Pending but is Finished with no previous state, and handle_download_updated relies
// on both answers. After Pause the speed decides: 0 keeps Pause, 10 gives InProgress.
TEST_F(DownloadRegistries, TheStateRuleFollowsTheItemAndThePreviousState) {
    struct Condition {
        bool complete, canceled, interrupted, in_progress;
        std::int64_t speed;
    };
    struct Case {
        std::string name;
        Condition item;
        std::optional<DownloadState> previous;
        DownloadState expected;
    };
    // The rows below are read by position: complete, canceled, interrupted, in_progress, then
    // speed.
    auto item = [](bool complete, bool canceled, bool interrupted, bool in_progress, std::int64_t speed) {
        return Condition{complete, canceled, interrupted, in_progress, speed};
    };
    const std::vector<Case> cases = {
        {"pending stays pending though complete", item(true, false, false, false, 0), DownloadState::Pending,
         DownloadState::Pending},
        {"pending cancelled", item(false, true, false, false, 0), DownloadState::Pending, DownloadState::Cancel},
        {"complete", item(true, false, false, false, 0), std::nullopt, DownloadState::Finished},
        {"interrupted", item(false, false, true, false, 0), DownloadState::InProgress, DownloadState::Error},
        {"cancelled", item(false, true, false, false, 0), DownloadState::InProgress, DownloadState::Cancel},
        {"paused at speed 0 stays paused", item(false, false, false, true, 0), DownloadState::Pause,
         DownloadState::Pause},
        {"paused with speed runs", item(false, false, false, true, 10), DownloadState::Pause,
         DownloadState::InProgress},
        {"running at speed 0 stays running", item(false, false, false, true, 0), DownloadState::InProgress,
         DownloadState::InProgress},
        {"nothing known", item(false, false, false, false, 0), DownloadState::InProgress, DownloadState::InProgress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so the warning check sees only what this row logged.
        m_log->take();
        FixedItem fixed;
        fixed.complete = c.item.complete, fixed.canceled = c.item.canceled, fixed.interrupted = c.item.interrupted;
        fixed.in_progress = c.item.in_progress, fixed.speed = c.item.speed;
        EXPECT_EQ(meta::download_state(fixed, c.previous), c.expected);
        const auto warned = lines(m_log, state::log_target_meta);
        // An item without any condition keeps the previous state, here InProgress, and is the one
        // row that warns. The other rows must log nothing.
        if (c.name == "nothing known") {
            EXPECT_EQ(warned,
                      std::vector<std::string>{"download_state: unable to determine state for download item 7"});
        } else {
            EXPECT_EQ(warned, std::vector<std::string>{});
        }
    }
}

TEST_F(DownloadRegistries, NamesFromUrlsAndTakenNames) {
    struct Case {
        std::string url, name;
    };
    // The query is cut before the last slash is searched, so the slash in "x=1/2" does not count
    // and "report.pdf" remains. An empty or all-space last part becomes "download". Percent
    // escapes are not decoded, so "%2E%2E" stays as written.
    const std::vector<Case> cases = {{"https://a.test/dir/", "download"},
                                     {"a/b/report.pdf?x=1/2", "report.pdf"},
                                     {"https://a.test/   ", "download"},
                                     {"https://a.test/%2E%2E", "%2E%2E"},
                                     {"report", "report"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(handler::filename_from_url(c.url), c.name);
    }
}

// Engine ids are looked up together with the profile: id 5 is found under p1 but not under p2. The
// record's own id is separate, so two records can share one engine id and still be told apart.
TEST_F(DownloadRegistries, TheLookupByEngineIdKeepsProfilesApart) {
    const auto first = add(DownloadMeta::make(5, "p1", "c1", DownloadState::InProgress, "a"));
    EXPECT_TRUE(m_downloads->meta_by_internal("p1", 5));
    EXPECT_FALSE(m_downloads->meta_by_internal("p2", 5));
    EXPECT_FALSE(m_downloads->meta_by_internal("p1", 6));
    // Two records of one pair: the first wins until it is finished.
    const auto second = add(DownloadMeta::make(5, "p1", "c1", DownloadState::InProgress, "b"));
    EXPECT_EQ(m_downloads->meta_by_internal("p1", 5)->id, first);
    // Ending the first record uncovers the second under the same pair, which shows that the lookup
    // follows the erased record and keeps no stale answer.
    controller::finish_download(*m_downloads, *find(first));
    EXPECT_EQ(m_downloads->meta_by_internal("p1", 5)->id, second);
    controller::finish_download(*m_downloads, *find(second));
    EXPECT_FALSE(m_downloads->meta_by_internal("p1", 5));
    EXPECT_FALSE(controller::has_active_downloads(*m_downloads));
}

TEST_F(DownloadRegistries, StorePackagesAreHiddenOnlyWhileAManagerExistsOnTheParsedUrl) {
    struct Case {
        std::string url;
        bool manager;
        bool hidden;
    };
    // Case and dot segments are settled before the comparison, so "CLIENTS2" and "/x/../crx/blobs"
    // match. The scheme must be https, the path must follow the host directly, and "blobs" must
    // end there, which rules out "blobsx". A store address inside another site's query does not
    // match, since the comparison starts at the beginning of the URL.
    const std::vector<Case> cases = {
        {"https://clients2.store.test/crx/blobs/abc", true, true},
        {"https://CLIENTS2.store.test/crx/blobs", true, true},
        {"https://clients2.store.test/crx/blobs/abc", false, false},
        {"http://clients2.store.test/crx/blobs/abc", true, false},
        {"https://clients2.store.test/crx/blobsx", true, false},
        {"https://clients2.store.test.evil.test/crx/blobs/abc", true, false},
        {"https://clients2.store.test/x/../crx/blobs/abc", true, true},
        {"https://evil.test/?https://clients2.store.test/crx/blobs", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        state::Services s;
        s.store_package_host = "clients2.store.test";
        // The flag is captured by value, so the installed service does not depend on the loop's
        // case.
        s.extension_manager_present = [manager = c.manager] { return manager; };
        m_downloads->install(std::move(s));
        EXPECT_EQ(handler::is_store_package(m_downloads->services(), c.url), c.hidden);
    }
    // With default services nothing is hidden, not even a URL that was hidden in the first row.
    m_downloads->install({});
    EXPECT_FALSE(handler::is_store_package(m_downloads->services(), "https://clients2.store.test/crx/blobs/abc"));
}

// The record exists but no update has brought a callback, so the request gets as far as apply and
// stops there. The results can be checked right after the call because this thread is the UI
// thread.
TEST_F(DownloadRegistries, PauseBeforeTheFirstUpdateHasNoCallbackAndLeavesPending) {
    const auto id = add(DownloadMeta::make(1, "p1", "c1", DownloadState::Pending, "a"));
    controller::pause_download(*m_downloads, id);
    EXPECT_EQ(lines(m_log, state::log_target_controller),
              std::vector<std::string>{fmt::format("DownloadMeta::pause: no callback for download '{}'", id)});
    EXPECT_EQ(find(id)->state, DownloadState::Pending);
}

TEST_F(DownloadRegistries, PauseIsStoredOnlyWhenTheEngineDidIt) {
    for (const bool can_pause : {false, true}) {
        SCOPED_TRACE(can_pause);
        // Fresh registries for each round, so the second does not start with the record the first
        // one left behind.
        m_downloads = std::make_shared<state::Registries>();
        m_log->take();
        // The record and the test share this control, so the counts can be read after the
        // controller used it.
        auto control = cef::make_ref<CountingControl>(can_pause);
        auto m = DownloadMeta::make(1, "p1", "c1", DownloadState::InProgress, "a");
        m.callback = control;
        const auto id = add(std::move(m));
        controller::pause_download(*m_downloads, id);
        EXPECT_EQ(control->pauses, 1);
        EXPECT_EQ(find(id)->state, can_pause ? DownloadState::Pause : DownloadState::InProgress);
        if (!can_pause) {
            EXPECT_EQ(lines(m_log, state::log_target_controller),
                      std::vector<std::string>{
                          fmt::format("DownloadMeta::pause: the engine cannot pause download '{}'", id)});
        }
        // If the pause worked, this takes the record from Pause back to InProgress. If it was
        // refused, the resume is refused too and InProgress was never left.
        controller::resume_download(*m_downloads, id);
        EXPECT_EQ(find(id)->state, DownloadState::InProgress);
        controller::stop_download(*m_downloads, id);
        EXPECT_EQ(control->cancels, 1);
        EXPECT_EQ(find(id)->state, DownloadState::InProgress);  // the engine's next update decides
    }
}

TEST_F(DownloadRegistries, ReassignAndQueuedUrlsCount) {
    {
        auto& tabs = m_downloads->tab_by_download;
        std::lock_guard lock(tabs.mutex);
        tabs.value["d1"] = "old";
        tabs.value["d2"] = "other";
    }
    // No download belongs to "nobody", so this call must leave both links alone.
    controller::reassign_tab(*m_downloads, "nobody", "x");
    controller::reassign_tab(*m_downloads, "old", "new");
    {
        auto& tabs = m_downloads->tab_by_download;
        std::lock_guard lock(tabs.mutex);
        EXPECT_EQ(tabs.value.at("d1"), "new");
        EXPECT_EQ(tabs.value.at("d2"), "other");
    }
    {
        auto& background = m_downloads->background;
        std::lock_guard lock(background.mutex);
        // A queued URL without any record, to separate the questions that read the background
        // queues from the one that reads records only.
        background.value[state::DownloadOwner{"c9", "p9"}].pending.push_back("https://a.test/x");
    }
    EXPECT_TRUE(controller::has_active_downloads_for_context(*m_downloads, "c9"));
    EXPECT_TRUE(controller::has_active_downloads_for_profile(*m_downloads, "p9"));
    // The general question looks at records alone, so the queued URL does not count here although
    // it did in the two questions above.
    EXPECT_FALSE(controller::has_active_downloads(*m_downloads));
    // 0 because no record was known, yet the queue is emptied, as the next check shows.
    EXPECT_EQ(controller::cancel_all_downloads(*m_downloads), 0u);
    EXPECT_FALSE(controller::has_active_downloads_for_context(*m_downloads, "c9"));
    // An entry without a browser goes at once, and the exit hears of it.
    std::atomic<int> woken{0};
    state::Services s;
    s.notify_browser_gone = [&woken] { ++woken; };
    m_downloads->install(std::move(s));
    background::close_all_for_exit(*m_downloads);
    EXPECT_EQ(background::size(*m_downloads), 0u);
    EXPECT_EQ(woken, 1);
}

// Registrations race the exit's flip and its questions: after a false answer
// with new work blocked, no record appears, and the drain leaves nothing.
TEST_F(DownloadRegistries, RegistrationsRaceTheExitAndItsQuestions) {
    std::atomic<bool> blocked{false};
    state::Services s;
    s.blocks_new_work = [&blocked] { return blocked.load(); };
    // Every tab resolves to profile p1 and context c1, so all four threads work in the same
    // profile.
    s.tab_owner = [](std::string_view) {
        return std::optional<state::TabOwnerAnswer>(state::TabOwnerAnswer{"p1", "c1"});
    };
    m_downloads->install(std::move(s));
    std::atomic<bool> stop{false};
    std::atomic<int> registered{0};
    // One counter for all threads: records are found by profile and engine id, so a repeated id
    // within p1 could match another thread's download.
    std::atomic<std::uint32_t> next_id{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto handler =
                cef::make_ref<handler::TabDownloadHandler>(m_downloads, [t] { return "tab" + std::to_string(t); });
            while (!stop) {
                auto item = cef::make_ref<FixedItem>();
                item->engine_id = next_id++;
                item->in_progress = true;
                (void)handler->on_before_download(nullptr, item, "x.bin", nullptr);
                // Counts rounds, including those refused after the flip, not stored records.
                ++registered;
                auto control = cef::make_ref<CountingControl>(false);
                // The record is Pending and the item has no path, so this update only stores the
                // control. If the registration was refused there is no record, and the control is
                // cancelled instead.
                handler::handle_download_updated(*m_downloads, "p1", item, control);
                // Lists the downloads of all threads, so each thread also acts on records that
                // their owners may be ending at that moment. The lock ends with the lambda, as the
                // controller calls below take it again.
                const auto ids = [this] {
                    std::vector<std::string> out;
                    auto& metas = m_downloads->metas;
                    std::lock_guard lock(metas.mutex);
                    for (const auto& [id, m] : metas.value) out.push_back(id);
                    return out;
                }();
                for (const auto& id : ids) {
                    controller::stop_download(*m_downloads, id);
                    controller::pause_download(*m_downloads, id);
                    controller::resume_download(*m_downloads, id);
                }
                // The engine's last update for the item ends it.
                item->in_progress = false;
                item->canceled = true;
                // A cancelled item ends a Pending record even without a path. This happens on the
                // worker thread itself, so the record goes away without waiting for a pump.
                handler::handle_download_updated(*m_downloads, "p1", item, control);
            }
        });
    }
    // Leaves the threads time to register and end downloads before new work is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    blocked = true;
    // Every question after the flip sees either the running downloads or none for good.
    bool seen_empty = false;
    // Bounded to 1000 tries with a 1 ms sleep, so a record that never goes away cannot hang the
    // test. It shows in the final checks instead.
    for (int i = 0; i < 1000; ++i) {
        const bool active = controller::has_active_downloads(*m_downloads);
        if (!active) seen_empty = true;
        if (seen_empty) {
            EXPECT_FALSE(active) << "a download registered after a false answer";
        }
        (void)controller::cancel_all_downloads(*m_downloads);
        if (seen_empty && registered > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    // Joined before the pump, so every task the threads posted is already queued when it runs.
    for (auto& t : threads) t.join();
    (void)m_engine->pump();
    // Asked again after the threads have stopped: the rounds they ran after the flip must not have
    // left a record.
    EXPECT_FALSE(controller::has_active_downloads(*m_downloads));
    EXPECT_GT(registered.load(), 0);
    auto& tabs = m_downloads->tab_by_download;
    std::lock_guard lock(tabs.mutex);
    // finish_download erases the tab link as well, and a refused registration never writes one. A
    // leftover entry would mean a download that was not ended properly.
    EXPECT_TRUE(tabs.value.empty());
}

}  // namespace
}  // namespace bc::plugins::browser::downloads
