#include "plugins/event_queue/event_queue.hpp"

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "util/json.hpp"

namespace {

namespace eq = bc::plugins::event_queue::event_queue;
using eq::emit_or_queue_open_tab;
using eq::frontend_ready;
using bc::types::app_link::LinkContext;

class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        eq::testing::reset();
        bc::platform::shell::Builder builder;
        auto app = std::move(builder).build({});
        ASSERT_TRUE(app) << app.error().to_string();
        m_app.emplace(std::move(*app));
        auto& registry = m_app->handle().event_registry();
        ASSERT_TRUE(registry.insert("OpenTabBrowserEvent", "open-tab-browser-event"));
        m_app->handle().listen("open-tab-browser-event",
                               [this](const bc::platform::shell::EventDelivery& d) { m_sent.push_back(bc::json::dump(d.payload)); });
    }

    std::optional<bc::platform::shell::App> m_app;
    std::vector<std::string> m_sent;
};

TEST_F(EventQueueTest, QueuedUntilReadyThenSentInOrderOnce) {
    const auto& app = m_app->handle();
    emit_or_queue_open_tab(app, "https://a.test/", LinkContext(LinkContext::Auto{}));
    emit_or_queue_open_tab(app, "https://b.test/", std::nullopt);
    EXPECT_TRUE(m_sent.empty());
    EXPECT_EQ(eq::testing::queued().size(), 2u);

    frontend_ready(app, "files", false);
    ASSERT_EQ(m_sent.size(), 2u);
    EXPECT_EQ(m_sent[0],
              R"({"status":"ok","data":{"url":"https://a.test/","open_now":true,"context":{"type":"auto"}}})");
    EXPECT_EQ(m_sent[1], R"({"status":"ok","data":{"url":"https://b.test/","open_now":true,"context":null}})");
    EXPECT_TRUE(eq::testing::queued().empty());

    // After readiness a link goes out at once and is never queued.
    emit_or_queue_open_tab(app, "https://c.test/", LinkContext(LinkContext::Id{"c1"}));
    ASSERT_EQ(m_sent.size(), 3u);
    EXPECT_NE(m_sent[2].find(R"("context":{"type":"id","contextId":"c1"})"), std::string::npos);
    EXPECT_TRUE(eq::testing::queued().empty());

    // A second readiness call sends nothing more.
    frontend_ready(app, "main", true);
    EXPECT_EQ(m_sent.size(), 3u);
}

}  // namespace
