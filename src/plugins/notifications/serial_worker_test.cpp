// The bounded queue with one worker that the notification kinds share: the
// order of items, the drop texts of a full queue, a fault in one item, a
// fresh state after a reset, a runtime that shuts down, and an owner let go
// on the worker's own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugins/notifications/serial_worker.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::notifications::serial_worker {
namespace {

constexpr std::string_view target = "brindlecourt_lib::test::serial_worker";
constexpr Texts texts{target, "[enqueue] test queue is full", "[enqueue] test worker stopped"};

runtime::Runtime* g_runtime = nullptr;
runtime::Runtime& test_runtime() { return *g_runtime; }

// Each worker's state: the items it handled.
struct Seen {
    std::vector<int> items;
};

class SerialWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Trace);
        m_runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.name = "serial-test"});
        g_runtime = m_runtime.get();
    }
    void TearDown() override {
        open_gate();
        if (m_worker) m_worker->reset();
        m_worker.reset();
        m_runtime.reset();
        g_runtime = nullptr;
        log::testing::replace_logger(nullptr, log::Level::Off);
    }
    // A worker of `capacity` whose handler waits for `gate` on item 0 and
    // throws on item 13; `handled` gets what each state saw so far.
    void make(std::size_t capacity) {
        m_worker = std::make_unique<SerialWorker<int, Seen>>(
            capacity, texts, &test_runtime,
            [this](Seen& seen, int& item) {
                if (item == 0) m_gate.wait();
                if (item == 13) throw std::runtime_error("thirteen");
                seen.items.push_back(item);
            },
            [this](Seen& seen) {
                std::lock_guard lock(m_mutex);
                m_handled = seen.items;
            });
    }
    void open_gate() {
        if (!m_opened) m_open.set_value();
        m_opened = true;
    }
    std::vector<int> handled() {
        std::lock_guard lock(m_mutex);
        return m_handled;
    }
    std::vector<std::string> take_logs() {
        std::vector<std::string> out;
        for (const auto& line : m_logs->take()) {
            if (line.find(std::string(target)) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::unique_ptr<runtime::Runtime> m_runtime;
    std::unique_ptr<SerialWorker<int, Seen>> m_worker;
    std::promise<void> m_open;
    bool m_opened = false;
    std::shared_future<void> m_gate = m_open.get_future().share();
    std::mutex m_mutex;
    std::vector<int> m_handled;
};

TEST_F(SerialWorkerTest, ItemsAreHandledInOrderAndAFaultyOneIsLoggedAndPassed) {
    make(100);
    open_gate();
    for (int i : {1, 2, 13, 3, 4}) EXPECT_TRUE(m_worker->enqueue(i));
    ASSERT_TRUE(m_worker->flush(std::chrono::seconds(10)));
    EXPECT_EQ(handled(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(take_logs(), std::vector<std::string>{"ERROR " + std::string(target) + " [process] thirteen"});
    m_worker->reset();
    EXPECT_TRUE(m_worker->enqueue(5));
    ASSERT_TRUE(m_worker->flush(std::chrono::seconds(10)));
    EXPECT_EQ(handled(), std::vector<int>{5}) << "a new worker starts with a fresh state";
}

TEST_F(SerialWorkerTest, AFullQueueDropsNewItemsWarningOnceAndCountsThemAtTheNextItem) {
    make(3);
    ASSERT_TRUE(m_worker->enqueue(0));  // held by the handler
    // The worker holds item 0; three wait, the next two are dropped.
    const auto until_taken = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_worker->queued() != 0 && std::chrono::steady_clock::now() < until_taken) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i : {1, 2, 3}) EXPECT_TRUE(m_worker->enqueue(i));
    EXPECT_FALSE(m_worker->enqueue(4));
    EXPECT_FALSE(m_worker->enqueue(5));
    EXPECT_EQ(m_worker->queued(), 3u);
    EXPECT_EQ(take_logs(), std::vector<std::string>{"WARN " + std::string(target) + " [enqueue] test queue is full"});
    open_gate();
    ASSERT_TRUE(m_worker->flush(std::chrono::seconds(10)));
    EXPECT_EQ(handled(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(take_logs(), std::vector<std::string>{"WARN " + std::string(target) +
                                                    " [enqueue] dropped 2 event(s) while the queue was full"});
}

TEST_F(SerialWorkerTest, ARuntimeThatShutsDownEndsTheIdleWorkerAndLaterItemsMeetItStopped) {
    make(10);
    open_gate();
    ASSERT_TRUE(m_worker->enqueue(1));
    ASSERT_TRUE(m_worker->flush(std::chrono::seconds(10)));
    EXPECT_TRUE(m_runtime->shutdown(std::chrono::seconds(20))) << "the idle worker held the shutdown";
    EXPECT_FALSE(m_worker->enqueue(2));
    EXPECT_EQ(take_logs(), std::vector<std::string>{"WARN " + std::string(target) + " [enqueue] test worker stopped"});
    m_worker->reset();  // joins at once: the worker has ended
}

TEST_F(SerialWorkerTest, AWorkerLetGoByItsOwnItemFinishesThatItemAndEndsWithoutWaitingForItself) {
    // As when an item holds the last handle of the application that owns
    // the worker: the owner goes on the worker's thread.
    std::unique_ptr<SerialWorker<int>> owner;
    std::promise<void> finished;
    std::atomic<int> handled_after_release{0};
    owner = std::make_unique<SerialWorker<int>>(10, texts, &test_runtime, [&](std::monostate&, int& item) {
        if (item == 1) {
            m_gate.wait();
            owner.reset();
            finished.set_value();
            return;
        }
        handled_after_release.fetch_add(1);
    });
    ASSERT_TRUE(owner->enqueue(1));
    ASSERT_TRUE(owner->enqueue(2));
    open_gate();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the worker waited for itself";
    // The queue went with its owner; the ended worker holds no shutdown.
    EXPECT_TRUE(m_runtime->shutdown(std::chrono::seconds(20)));
    EXPECT_EQ(handled_after_release.load(), 0) << "a queued item was handled after its owner let go";
    EXPECT_EQ(take_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace bc::plugins::notifications::serial_worker
