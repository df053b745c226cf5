/*
 * Tests the teardown of a watched context with a fake watcher and a real debouncer thread. The
 * test keeps its own handles to the flags and events it hands over, so it can see what was
 * released after the state has let go of them.
 */
#include "plugins/db/file_resource_watch/file_resource_watch.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace bc::plugins::db::file_resource_watch {
namespace {

// Reports its own destruction through a shared flag, which outlives the object.
class WatchTestFakeWatcher final : public FileEventWatcher {
public:
    explicit WatchTestFakeWatcher(std::shared_ptr<std::atomic<bool>> released) : m_released(std::move(released)) {}
    ~WatchTestFakeWatcher() override { m_released->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> m_released;
};

struct WatchTestParts {
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    // Weak, so that the test does not itself keep the events alive and expiry shows that the state
    // dropped them.
    std::weak_ptr<DebouncedEvents> events;
};

// A watcher whose debouncer runs until its stop flag is set.
WatchedContext watch_test_context(std::string id, WatchTestParts& parts) {
    WatchedContext watched;
    watched.context_id = std::move(id);
    watched.watcher.watcher = std::make_unique<WatchTestFakeWatcher>(parts.released);
    watched.watcher.stop = parts.stop;
    auto events = std::make_shared<DebouncedEvents>();
    parts.events = events;
    watched.watcher.events = events;
    // The flags are captured by value as shared pointers, since the thread is detached and may
    // outlast the test's locals. The events are left out of the capture, or they would not expire
    // until the thread ended.
    auto debouncer = runtime::spawn_named_thread("fr-debouncer", [stop = parts.stop, finished = parts.finished] {
        while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished->store(true);
    });
    EXPECT_TRUE(debouncer) << debouncer.error().to_string();
    if (debouncer) watched.watcher.debouncer = std::move(*debouncer);
    return watched;
}

TEST(FileResourceWatch, SwitchingAwayTearsTheWatcherDownAndTheSameContextKeepsIt) {
    struct Case {
        const char* name;
        std::optional<std::string> next;
        bool torn_down;
    };
    const Case cases[] = {
        {"the same context", std::string("ctx-1"), false},
        {"another context", std::string("ctx-2"), true},
        {"no context", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileResourceWatcherState state;
        WatchTestParts parts;
        state.watch(watch_test_context("ctx-1", parts));

        state.switch_context(c.next);

        // One expectation serves all the cases: for "ctx-2" the flag is set, the watcher
        // destroyed, the events expired and the id gone, while for "ctx-1" none of this has
        // happened.
        EXPECT_EQ(parts.stop->load(), c.torn_down);
        EXPECT_EQ(parts.released->load(), c.torn_down);
        EXPECT_EQ(parts.events.expired(), c.torn_down);
        EXPECT_EQ(state.watched_context_id(), c.torn_down ? std::nullopt : std::optional<std::string>("ctx-1"));
        // The kept watcher's thread is still running here; without this second switch it would
        // never see its flag, and the wait below would run out.
        if (!c.torn_down) state.switch_context(std::nullopt);
        // The let-go thread ends on its own once it sees the flag.
        for (int i = 0; i < 30000 && !parts.finished->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The wait polls up to 30000 times with at least 1 ms between polls, so a thread that
        // never ends fails the test after 30 seconds or more instead of hanging it.
        EXPECT_TRUE(parts.finished->load());
    }
}

// Starts from an empty state, where a switch has nothing to tear down and must not record the new
// id.
TEST(FileResourceWatch, SwitchingNeverStartsAWatcher) {
    FileResourceWatcherState state;
    state.switch_context(std::string("ctx-1"));
    EXPECT_EQ(state.watched_context_id(), std::nullopt);
}

}  // namespace
}  // namespace bc::plugins::db::file_resource_watch
