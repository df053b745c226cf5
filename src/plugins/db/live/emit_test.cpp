#include "plugins/db/live/live_events.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "platform/shell/app.hpp"
#include "plugins/db/types/live/json_text.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::live {
namespace {

using platform::shell::AppHandle;

types::live::DbLiveRow emit_test_row(std::string json_text) {
    auto parsed = json::parse(json_text);
    EXPECT_TRUE(parsed.has_value());
    return types::live::row_to_live_row(parsed ? std::move(*parsed) : Json());
}

// What a batch that touched two snapshot pools and two change sets gives.
MutationLiveEvents emit_test_events() {
    MutationLiveEvents events;
    events.snapshots.push_back(
        {"pool.appState", {emit_test_row(R"({"last_authenticated_user_id":null,"active_context_id":"c1"})")}});
    events.snapshots.push_back({"pool.other", {emit_test_row(R"({"k":1})")}});
    types::live::DbPoolChangesPayload changes;
    changes.sets.push_back({"pool.canvasNote.byContext",
                            "c1",
                            {emit_test_row(R"({"id":"n1","scale":2,"__op__":"INSERT","__source__":"local"})"),
                             emit_test_row(R"({"id":"n1","__op__":"DELETE","__source__":"local"})")}});
    changes.sets.push_back(
        {"pool.context", std::nullopt, {emit_test_row(R"({"id":"c1","__op__":"INSERT","__source__":"local"})")}});
    events.changes = std::move(changes);
    events.touched.push_back({"canvas_note", "n1", "c1", true});
    return events;
}

// A real shell with two windows, the start-up event names, and a front end
// that records every event it is handed and refuses some.
class LiveEmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Trace);

        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        for (const char* label : {"main", "files"}) {
            platform::shell::WindowConfig config;
            config.label = label;
            config.focus = false;
            ASSERT_TRUE(app().create_window(config));
        }
        auto registry = bindings::build_event_registry();
        ASSERT_TRUE(registry.has_value());
        for (const auto& entry : registry->entries()) {
            ASSERT_TRUE(app().event_registry().insert(entry.type_name, entry.event_name));
        }

        platform::shell::FrontendSink sink;
        sink.event = [this](const platform::shell::Webview& target, std::string_view event,
                            const Json& payload) -> Result<void> {
            std::lock_guard lock(m_mutex);
            if (m_refused.contains(std::string(event))) return fail("the front end is gone");
            m_frames.push_back(target.label() + " " + std::string(event) + " " + types::live::to_json_text(payload));
            return {};
        };
        app().set_frontend_sink(std::move(sink));
        app().listen("db-pool-changes-event", [this](const platform::shell::EventDelivery& delivery) {
            std::lock_guard lock(m_mutex);
            m_heard.push_back(std::string(delivery.name) + (delivery.target ? " to " + *delivery.target : " to all"));
        });
    }
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    const AppHandle& app() const { return m_app->handle(); }
    std::vector<std::string> frames() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_frames, {});
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::optional<platform::shell::App> m_app;
    std::mutex m_mutex;
    std::set<std::string> m_refused;
    std::vector<std::string> m_frames;
    std::vector<std::string> m_heard;
};

TEST_F(LiveEmitTest, SnapshotsInOrderThenOneChangesEventToEveryWindow) {
    emit_live_events(app(), emit_test_events());
    const std::string changes =
        R"({"sets":[{"name":"pool.canvasNote.byContext","contextId":"c1","changes":[)"
        R"({"__op__":"INSERT","__source__":"local","id":"n1","scale":2.0},)"
        R"({"__op__":"DELETE","__source__":"local","id":"n1"}]},)"
        R"({"name":"pool.context","contextId":null,"changes":[{"__op__":"INSERT","__source__":"local","id":"c1"}]}]})";
    const std::string app_state =
        R"({"name":"pool.appState","rows":[{"active_context_id":"c1","last_authenticated_user_id":null}]})";
    const std::string other = R"({"name":"pool.other","rows":[{"k":1.0}]})";
    EXPECT_EQ(frames(), (std::vector<std::string>{
                            "main db-pool-snapshot-event " + app_state,
                            "files db-pool-snapshot-event " + app_state,
                            "main db-pool-snapshot-event " + other,
                            "files db-pool-snapshot-event " + other,
                            "main db-pool-changes-event " + changes,
                            "files db-pool-changes-event " + changes,
                        }));
    EXPECT_EQ(m_heard, (std::vector<std::string>{"db-pool-changes-event to all"}));
    EXPECT_TRUE(m_logs->take().empty());

    // A batch with nothing in it sends nothing.
    emit_live_events(app(), MutationLiveEvents{});
    EXPECT_TRUE(frames().empty());
}

TEST_F(LiveEmitTest, RefusedDeliveriesAreReportedOnceAsAnInvalidation) {
    const std::string target = "brindlecourt_lib::plugins::db::live_events";
    struct Case {
        std::string name;
        std::set<std::string> refused;
        std::vector<std::string> frames;
        std::vector<std::string> logs;
    };
    const std::string changes_failed = "DB projection event delivery failed: changes: the front end is gone";
    const std::string all_failed =
        "DB projection event delivery failed: snapshot pool.appState: the front end is gone; snapshot pool.other: the "
        "front end is gone; changes: the front end is gone";
    const std::vector<Case> cases = {
        {"changes refused",
         {"db-pool-changes-event"},
         {"main db-pool-snapshot-event", "files db-pool-snapshot-event", "main db-pool-snapshot-event",
          "files db-pool-snapshot-event",
          "main db-projection-invalidated-event {\"reason\":\"" + changes_failed + "\"}",
          "files db-projection-invalidated-event {\"reason\":\"" + changes_failed + "\"}"},
         {"ERROR " + target + " [db] " + changes_failed}},
        {"every event refused",
         {"db-pool-snapshot-event", "db-pool-changes-event"},
         {"main db-projection-invalidated-event {\"reason\":\"" + all_failed + "\"}",
          "files db-projection-invalidated-event {\"reason\":\"" + all_failed + "\"}"},
         {"ERROR " + target + " [db] " + all_failed}},
        {"the invalidation refused too",
         {"db-pool-changes-event", "db-projection-invalidated-event"},
         {"main db-pool-snapshot-event", "files db-pool-snapshot-event", "main db-pool-snapshot-event",
          "files db-pool-snapshot-event"},
         {"ERROR " + target + " [db] " + changes_failed,
          "ERROR " + target + " [db] failed to emit projection invalidation: the front end is gone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m_mutex);
            m_refused = c.refused;
        }
        emit_live_events(app(), emit_test_events());
        // Snapshot frames are shown by name only; their payloads are checked above.
        std::vector<std::string> seen;
        for (auto& frame : frames()) {
            if (frame.find(" db-pool-snapshot-event ") != std::string::npos) frame.erase(frame.find('{') - 1);
            seen.push_back(std::move(frame));
        }
        EXPECT_EQ(seen, c.frames);
        EXPECT_EQ(m_logs->take(), c.logs);
    }

    // Later batches go out normally.
    {
        std::lock_guard lock(m_mutex);
        m_refused.clear();
    }
    emit_live_events(app(), emit_test_events());
    EXPECT_EQ(frames().size(), 6u);
}

TEST_F(LiveEmitTest, UnregisteredEventTypesAreDeliveryFailures) {
    platform::shell::Builder builder;
    auto bare = builder.build({});
    ASSERT_TRUE(bare.has_value());
    emit_live_events(bare->handle(), emit_test_events());
    EXPECT_EQ(m_logs->take(),
              (std::vector<std::string>{
                  "ERROR brindlecourt_lib::plugins::db::live_events [db] DB projection event delivery failed: snapshot "
                  "pool.appState: event type DbPoolSnapshotEvent is not registered; snapshot pool.other: event type "
                  "DbPoolSnapshotEvent is not registered; changes: event type DbPoolChangesEvent is not registered",
                  "ERROR brindlecourt_lib::plugins::db::live_events [db] failed to emit projection invalidation: event "
                  "type DbProjectionInvalidatedEvent is not registered",
              }));
}

}  // namespace
}  // namespace bc::plugins::db::live
