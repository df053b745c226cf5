/*
 * Checks that open-tab links wait until the main front end is ready, then go out once and in
 * order, and that only web and local file links get through. The fixture builds an application and
 * records each payload its listener receives, while testing::queued shows what still waits.
 * Delivery runs inside the emitting call, so single-threaded tests can compare results right after
 * it. The last tests cover a failing sink and senders on several threads racing the readiness
 * call.
 */
#include "plugins/event_queue/event_queue.hpp"

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "util/json.hpp"
#include "util/log_capture.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace eq = bc::plugins::event_queue::event_queue;
using eq::emit_or_queue_open_tab;
using eq::frontend_ready;
using bc::types::app_link::LinkContext;

class EventQueueTest : public ::testing::Test {
protected:
    // Nothing installs a queue on the builder here, so the application gets its own at first use.
    // The event is registered before the listener is added and before any link is sent.
    void SetUp() override {
        bc::platform::shell::Builder builder;
        auto app = std::move(builder).build({});
        ASSERT_TRUE(app) << app.error().to_string();
        m_app.emplace(std::move(*app));
        auto& registry = m_app->handle().event_registry();
        ASSERT_TRUE(registry.insert("OpenTabBrowserEvent", "open-tab-browser-event"));
        // Senders may be on several threads.
        m_app->handle().listen("open-tab-browser-event", [this](const bc::platform::shell::EventDelivery& d) {
            std::lock_guard lock(m_sent_mutex);
            m_sent.push_back(bc::json::dump(d.payload));
        });
    }

    std::optional<bc::platform::shell::App> m_app;
    std::mutex m_sent_mutex;
    std::vector<std::string> m_sent;
};

// Walks one application through its states: queueing, a readiness call from the wrong web view,
// the flush, direct sending, and a repeated readiness call that finds the queue empty.
TEST_F(EventQueueTest, QueuedUntilReadyThenSentInOrderOnce) {
    const auto& app = m_app->handle();
    // An Auto context is written as {"type":"auto"} and a missing one as null; the payload checks
    // below cover both forms.
    emit_or_queue_open_tab(app, "https://a.test/", LinkContext(LinkContext::Auto{}));
    emit_or_queue_open_tab(app, "https://b.test/", std::nullopt);
    EXPECT_TRUE(m_sent.empty());
    EXPECT_EQ(eq::testing::queued(app).size(), 2u);

    // Only the main window's front end flushes; a toast page changes nothing.
    frontend_ready(app, "files", true);
    EXPECT_TRUE(m_sent.empty());
    EXPECT_EQ(eq::testing::queued(app).size(), 2u);

    // Passing false skips the updater task but must not hold back the queued tabs: the flush does
    // not depend on whether the start-up succeeded.
    frontend_ready(app, "main", false);
    ASSERT_EQ(m_sent.size(), 2u);
    EXPECT_EQ(m_sent[0],
              R"({"status":"ok","data":{"url":"https://a.test/","open_now":true,"context":{"type":"auto"}}})");
    EXPECT_EQ(m_sent[1], R"({"status":"ok","data":{"url":"https://b.test/","open_now":true,"context":null}})");
    EXPECT_TRUE(eq::testing::queued(app).empty());

    // After readiness a link goes out at once and is never queued.
    emit_or_queue_open_tab(app, "https://c.test/", LinkContext(LinkContext::Id{"c1"}));
    ASSERT_EQ(m_sent.size(), 3u);
    EXPECT_NE(m_sent[2].find(R"("context":{"type":"id","contextId":"c1"})"), std::string::npos);
    EXPECT_TRUE(eq::testing::queued(app).empty());

    // A second readiness call sends nothing more.
    frontend_ready(app, "main", true);
    EXPECT_EQ(m_sent.size(), 3u);
}

// The ready flag and the events belong to one application, so making the other ready sends its
// link directly while this one's stays queued.
TEST_F(EventQueueTest, EachApplicationHoldsItsOwnQueueAndReadiness) {
    const auto& app = m_app->handle();
    auto built = bc::platform::shell::Builder().build({});
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& other = built->handle();
    ASSERT_TRUE(other.event_registry().insert("OpenTabBrowserEvent", "open-tab-browser-event"));
    std::vector<std::string> other_sent;
    other.listen("open-tab-browser-event", [&other_sent](const bc::platform::shell::EventDelivery& d) {
        other_sent.push_back(bc::json::dump(d.payload));
    });

    frontend_ready(other, "main", false);
    emit_or_queue_open_tab(app, "https://a.test/", std::nullopt);
    emit_or_queue_open_tab(other, "https://b.test/", std::nullopt);
    EXPECT_TRUE(m_sent.empty()) << "another application's readiness sent this one's links";
    EXPECT_EQ(eq::testing::queued(app).size(), 1u);
    ASSERT_EQ(other_sent.size(), 1u);
    EXPECT_NE(other_sent[0].find("https://b.test/"), std::string::npos);
    EXPECT_TRUE(eq::testing::queued(other).empty());

    frontend_ready(app, "main", false);
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_NE(m_sent[0].find("https://a.test/"), std::string::npos);
    // Still one: flushing this application's queue must not reach the other's listener.
    EXPECT_EQ(other_sent.size(), 1u);
}

TEST_F(EventQueueTest, OnlyDocumentLinksBecomeTabs) {
    auto logger = std::make_shared<bc::log::testing::CaptureLogger>();
    bc::log::testing::replace_logger(logger, bc::log::Level::Debug);
    const auto& app = m_app->handle();
    // With the front end ready first, an accepted link reaches m_sent within the call instead of
    // waiting in the queue.
    frontend_ready(app, "main", false);
    struct Case {
        const char* link;
        std::optional<std::string> sent;
        // The scheme the warning should name, or nullptr for a link that is sent; text that does
        // not parse as a URL is logged as "(none)".
        const char* scheme;
    };
    const std::vector<Case> cases = {
        {"HTTPS://Example.TEST:443/a/../b?q#f", "https://example.test/b?q#f", nullptr},
        {"http://a.test", "http://a.test/", nullptr},
        {"file:///Users/me/report.pdf", "file:///Users/me/report.pdf", nullptr},
        {"file://localhost/tmp/a.txt", "file://localhost/tmp/a.txt", nullptr},
        {"file://server/share/a.txt", std::nullopt, "file"},
        {"javascript:alert(document.cookie)", std::nullopt, "javascript"},
        {"data:text/html,<script>x()</script>", std::nullopt, "data"},
        {"blob:https://a.test/1", std::nullopt, "blob"},
        {"brindlecourt://exit?secret=1", std::nullopt, "brindlecourt"},
        {"not a url", std::nullopt, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        m_sent.clear();
        // Clears earlier lines so that each case is judged on its own output.
        logger->take();
        emit_or_queue_open_tab(app, c.link, std::nullopt);
        if (c.sent) {
            ASSERT_EQ(m_sent.size(), 1u);
            EXPECT_EQ(bc::json::parse(m_sent[0])->at("data").at("url"), *c.sent);
            EXPECT_TRUE(logger->take().empty());
        } else {
            EXPECT_TRUE(m_sent.empty());
            // The log names the scheme and nothing else of the link.
            EXPECT_EQ(logger->take(),
                      std::vector<std::string>{std::string("WARN brindlecourt_lib::plugins::event_queue::event_queue "
                                                           "[emit_or_queue_open_tab] dropped a link with scheme ") +
                                               c.scheme});
        }
    }
}

// The flush ignores the result of each emit, so the failure on the second link must not keep the
// third from being sent.
TEST_F(EventQueueTest, AFailingEmitDoesNotStopTheOthers) {
    const auto& app = m_app->handle();
    bc::platform::shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app.create_window(main));
    std::vector<std::string> delivered;
    bc::platform::shell::FrontendSink sink;
    sink.event = [&delivered](const bc::platform::shell::Webview&, std::string_view,
                              const bc::Json& payload) -> bc::Result<void> {
        const std::string url = payload.at("data").at("url");
        // Fails for the middle link only, so that there is one delivery before the failure and one
        // after it.
        if (url == "https://b.test/") return bc::fail("socket closed");
        delivered.push_back(url);
        return {};
    };
    app.set_frontend_sink(std::move(sink));
    for (const char* link : {"https://a.test/", "https://b.test/", "https://c.test/"}) {
        emit_or_queue_open_tab(app, link, std::nullopt);
    }
    frontend_ready(app, "main", true);
    EXPECT_EQ(delivered, (std::vector<std::string>{"https://a.test/", "https://c.test/"}));
    // The failed link is not put back: the flush takes the whole queue before it sends the first
    // event.
    EXPECT_TRUE(eq::testing::queued(app).empty());
}

// Links racing the front end's readiness are each sent exactly once.
TEST_F(EventQueueTest, EmitsRacingReadinessAreNeitherLostNorDuplicated) {
    const auto& app = m_app->handle();
    std::mutex seen_mutex;
    // A multiset keeps repeated URLs, so a link sent twice shows up in the counts; a plain set
    // would hide it.
    std::multiset<std::string> seen;
    app.listen("open-tab-browser-event", [&](const bc::platform::shell::EventDelivery& d) {
        // A direct send runs under the queue's ready_mutex but the flush runs after releasing it,
        // so two threads can be in this listener at once.
        std::lock_guard lock(seen_mutex);
        seen.insert(d.payload.at("data").at("url").get<std::string>());
    });
    // 4 threads with 250 links each give 1000 distinct URLs, since each address carries its thread
    // and its index.
    constexpr int threads = 4, per_thread = 250;
    std::vector<std::thread> senders;
    // Readiness is reported only once each sender is running, which makes it likely that some
    // links are queued and others sent directly.
    std::atomic<int> started{0};
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < per_thread; ++i) {
                emit_or_queue_open_tab(app, fmt::format("https://t{}.test/{}", t, i), std::nullopt);
            }
        });
    }
    while (started.load() < threads) std::this_thread::yield();
    frontend_ready(app, "main", false);
    // After the join no sender is left, and the flush ended within frontend_ready, so the counts
    // below are final. Order is not checked, because direct sends may overtake queued ones.
    for (auto& s : senders) s.join();
    std::lock_guard lock(seen_mutex);
    // The total catches extra deliveries and the count for each URL catches a lost link offset by
    // a duplicate of another.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            EXPECT_EQ(seen.count(fmt::format("https://t{}.test/{}", t, i)), 1u);
        }
    }
}

}  // namespace
