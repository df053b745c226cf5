// The analytics commands through the real dispatcher: every edge of the event
// reader with its exact message, the status command, and a refused event that
// captures nothing.

#include <gtest/gtest.h>

#include <future>

#include "analytics/consent.hpp"
#include "analytics/state.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"

namespace bc::dispatch {
namespace {

// Builds a complete app for each test, with the dispatcher installed, one window and an analytics
// client, and sends commands in as that window would. Because consent is undecided, the queue
// length tells whether a command captured an event.
class AnalyticsDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The setting is not part of the app object, so it is put into a known state before each
        // test.
        analytics::consent::set(analytics::consent::Consent::Undecided);
        platform::shell::Builder builder;
        // The command handlers are installed on the builder, so this has to come before build().
        install(builder);
        auto built = builder.build({});
        // A failed ASSERT in SetUp makes the framework skip the test body, so app is not used
        // while it is empty.
        ASSERT_TRUE(built) << built.error().to_string();
        app.emplace(std::move(*built));
        platform::shell::WindowConfig window;
        // call() names this label as the sender, so the two must stay the same.
        window.label = "main";
        window.focus = false;
        ASSERT_TRUE(handle().create_window(window));
        // A client whose address nothing listens on: with the consent
        // undecided an accepted event waits in the queue, where it is counted.
        analytics::AnalyticsOptions options;
        // Answers for the environment, so variables set on the machine that runs the tests do not
        // matter. Names other than the two below read as unset.
        options.settings.getenv = [](const char* name) -> const char* {
            if (std::string_view(name) == "BRINDLECOURT_POSTHOG_PROJECT_KEY") return "phc_test";
            if (std::string_view(name) == "BRINDLECOURT_POSTHOG_HOST") return "http://127.0.0.1:9";
            return nullptr;
        };
        // Needs the handle of a built app, and queued() reads the state that is set up here.
        analytics::init_analytics_state(handle(), options);
    }
    // Valid only after SetUp has filled app.
    const platform::shell::AppHandle& handle() const { return app->handle(); }
    std::size_t queued() const { return handle().state<analytics::AnalyticsState>().pending_count(); }

    // Turns the callback interface into a blocking call that returns the outcome. A payload that
    // is not valid JSON fails the test and is sent as null.
    platform::shell::InvokeOutcome call(std::string command, std::string_view payload) {
        auto parsed = json::parse(payload);
        EXPECT_TRUE(parsed) << payload;
        // Shared with the callback, which may still run after the wait below has given up and this
        // function has returned. The callback's copy keeps the promise alive until then.
        auto promise = std::make_shared<std::promise<platform::shell::InvokeOutcome>>();
        auto future = promise->get_future();
        handle().invoke({"main", std::move(command), parsed ? *parsed : Json()},
                        [promise](platform::shell::InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
        // The time limit turns a lost answer into a test failure, where a plain get() would hang.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    std::optional<platform::shell::App> app;
};

// The list that the reader prints for an unknown event name. The text is compared exactly, so a
// new, renamed or reordered event has to be changed here as well.
const std::string analytics_dispatch_all_names =
    "`app_launched`, `shell_session_ended`, `workspace_snapshot`, `context_created`, `context_entered`, "
    "`context_exited`, `entity_added`, `messenger_signed_in`, `messenger_signed_out`, `messenger_contact_added`, "
    "`messenger_chat_opened`, `app_signed_in`, `app_signed_out`, `canvas_app_opened`, `canvas_app_closed`, "
    "`context_snapshot`, `tutorial_scenario_started`, `tutorial_scenario_finished`, `tutorial_step_started`, "
    "`tutorial_step_finished`, `tutorial_step_bypassed`, `tutorial_custom_action`, `tutorial_link_opened`, "
    "`tutorial_toggled`, `tutorial_progress_snapshot`, `surface_opened`, `messenger_selected`, "
    "`file_browser_os_opened`, `file_added_to_context`, `folder_links_added_to_context`, `file_opened`, "
    "`file_browser_folder_opened`, `file_downloaded`, `downloads_to_file_browser`, `search_opened`, "
    "`context_search_result_opened`, `main_search_context_opened`, `notification_shown`, `notification_clicked`, "
    "`window_mode_changed`, `main_menu_item_opened`, `password_entry_changed`";

// Gives an array nested to the given depth: 2 gives [[]]. One accepted row puts 64 levels into a
// property that the event does not use, to show that ignored values may be deeply nested.
std::string analytics_dispatch_nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Sends each payload through the real command path and checks both the answer and the effect on
// the queue, so an event that is refused but still captured would fail.
TEST_F(AnalyticsDispatch, EveryEventPayloadIsAcceptedOrRefusedWithTheReadersExactMessage) {
    // Put in front of each refusal, including the one for a missing argument, so the rows spell
    // out only the reader's own part.
    const std::string prefix = "invalid args `event` for command `analytics_capture`: ";
    // The rows cover the two envelope forms, a map with "event" and "properties" or an array of
    // the two. In an array the contents are read before surplus elements are counted:
    // ["app_launched", {}, 1] reports the missing field, while ["app_signed_in", null, 1] gets as
    // far as the length. A name may be a string or a map with a single key whose value is null, so
    // {"app_signed_out": null} is accepted and the same key with 1 is not.
    const struct {
        std::string payload;
        // Events without fields accept properties that are absent or null but refuse {}, while
        // events with fields need a map. In the row that repeats the "event" key the last name
        // counts: app_signed_in would refuse the map of properties, yet the row is accepted as
        // app_launched. Unknown keys beside or inside the properties are ignored.
        std::string refusal;  // empty: accepted (and queued)
    } cases[] = {
        {R"({})", prefix + "command analytics_capture missing required key event"},
        {R"({"event": null})", prefix + "invalid type: null, expected adjacently tagged enum AnalyticsEvent"},
        {R"({"event": "app_launched"})",
         prefix + "invalid type: string \"app_launched\", expected adjacently tagged enum AnalyticsEvent"},
        {R"({"event": {"event": 7}})", prefix + "invalid type: integer `7`, expected string or map"},
        {R"({"event": {}})", prefix + "missing field `event`"},
        {R"({"event": {"properties": 5}})", prefix + "missing field `event`"},
        {R"({"event": {"Event": "app_launched", "properties": {"is_first_launch": true}}})",
         prefix + "missing field `event`"},
        {R"({"event": {"event": "app_launched"}})", prefix + "missing field `properties`"},
        {R"({"event": []})", prefix + "invalid length 0, expected adjacently tagged enum AnalyticsEvent"},
        {R"({"event": ["app_signed_in"]})",
         prefix + "invalid length 1, expected adjacently tagged enum AnalyticsEvent"},
        {R"({"event": ["app_signed_in", null, 1]})", prefix + "invalid length 3, expected fewer elements in array"},
        {R"({"event": ["app_launched", {}, 1]})", prefix + "missing field `is_first_launch`"},
        {R"({"event": [7, {}]})", prefix + "invalid type: integer `7`, expected variant identifier"},
        {R"({"event": {"event": "app_signed_in", "properties": {}}})",
         prefix + "invalid type: map, expected unit variant AnalyticsEvent::AppSignedIn"},
        {R"({"event": {"event": {"app_signed_out": 1}}})", prefix + "invalid type: integer `1`, expected unit"},
        {R"({"event": {"event": {}}})", prefix + "invalid value: map, expected map with a single key"},
        {R"({"event": {"event": "AppLaunched", "properties": {}}})",
         prefix + "unknown variant `AppLaunched`, expected one of " + analytics_dispatch_all_names},
        {R"({"event": {"event": "app_launched", "properties": [true]}})",
         prefix + "invalid type: sequence, expected struct variant AnalyticsEvent::AppLaunched"},
        {R"({"event": {"event": "app_launched", "properties": null}})",
         prefix + "invalid type: null, expected struct variant AnalyticsEvent::AppLaunched"},
        {R"({"event": {"event": "app_launched", "properties": {"is_first_launch": "yes"}}})",
         prefix + "invalid type: string \"yes\", expected a boolean"},
        {R"({"event": {"event": "context_created", "properties": {"kind": "Local", "context_id": 5}}})",
         prefix + "invalid type: integer `5`, expected a string"},
        {R"({"event": {"event": "context_created", "properties": {"kind": "Local", "context_id": "c"}}})",
         prefix + "unknown variant `Local`, expected `local` or `shared`"},
        {R"({"event": {"event": "entity_added", "properties": {"kind": "local", "context_id": "c"}}})",
         prefix + "unknown variant `local`, expected one of `app`, `file`, `note`, `split`"},
        {R"({"event": {"event": "context_created", "properties": {"kind": 3, "context_id": "c"}}})",
         prefix + "invalid type: integer `3`, expected string or map"},
        {R"({"event": {"event": "canvas_app_closed", "properties": {"context_id": "c", "duration_ms": -1}}})",
         prefix + "invalid value: integer `-1`, expected u64"},
        {R"({"event": {"event": "canvas_app_closed", "properties": {"context_id": "c", "duration_ms": 2.5}}})",
         prefix + "invalid type: floating point `2.5`, expected u64"},
        {R"({"event": {"event": "canvas_app_closed", "properties": {"context_id": "c", "duration_ms": 2e3}}})",
         prefix + "invalid type: floating point `2000.0`, expected u64"},
        {R"({"event": {"event": "canvas_app_closed", "properties": {"context_id": "c", "duration_ms": 18446744073709551616}}})",
         prefix + "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"event": {"event": "workspace_snapshot", "properties": {"total": 4294967296, "active": 0, "archived": 0}}})",
         prefix + "invalid value: integer `4294967296`, expected u32"},
        {R"({"event": {"event": "tutorial_step_started", "properties": {"scenario_id": "s", "step_id": "t", "step_index": -1}}})",
         prefix + "invalid value: integer `-1`, expected u32"},
        {R"({"event": {"event": "main_menu_item_opened", "properties": {"item": null}}})",
         prefix + "invalid type: null, expected string or map"},
        {R"({"event": {"event": "file_opened", "properties": {"kind": "Canvas", "context_id": "x"}}})",
         prefix + "unknown variant `Canvas`, expected `canvas` or `system_app`"},
        {R"({"event": {"event": "context_created", "properties": {"kind": {"local": null, "shared": null}, "context_id": "c"}}})",
         prefix + "invalid value: map, expected map with a single key"},
        {R"({"event": {"event": "tutorial_link_opened", "properties": {"url": "a\tb\"c\u0001", "step_id": 1}}})",
         prefix + "invalid type: integer `1`, expected a string"},
        {R"({"event": {"event": "file_downloaded", "properties": {"context_id": "a\tb\"\u0001"}, "extra": 1}})", ""},
        {R"({"event": {"event": "app_signed_in"}})", ""},
        {R"({"event": {"event": "app_signed_out", "properties": null}})", ""},
        {R"({"event": ["app_signed_in", null]})", ""},
        {R"({"event": {"event": {"app_signed_out": null}}})", ""},
        {R"({"event": {"event": "workspace_snapshot", "properties": {"total": 4294967295, "active": 0, "archived": 0}}})",
         ""},
        {R"({"event": {"event": "context_created", "properties": {"kind": {"local": null}, "context_id": ""}}})", ""},
        {R"({"event": {"event": "app_signed_in", "event": "app_launched", "properties": {"is_first_launch": true}}})",
         ""},
        {R"({"event": {"event": "search_opened", "properties": {"place": "home", "context_id": null}}})", ""},
        {R"({"event": {"event": "main_menu_item_opened", "properties": {"item": "passwords", "subitem": "list"}}})",
         ""},
        {R"({"event": {"event": "file_downloaded", "properties": {"context_id": "c", "ignored": )" +
             analytics_dispatch_nested(64) + "}}}",
         ""},
    };
    // Counted apart from the per-row checks, to compare with a fixed total at the end.
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        // The payload is cut to 200 bytes so that the deeply nested row does not flood a failure
        // report.
        SCOPED_TRACE(c.payload.substr(0, 200));
        // Taken anew for each row, because accepted events stay queued and the count grows over
        // the loop.
        const std::size_t before = queued();
        const auto outcome = call("analytics_capture", c.payload);
        if (c.refusal.empty()) {
            EXPECT_EQ(outcome.kind, platform::shell::InvokeOutcome::Kind::Resolved) << outcome.value;
            EXPECT_EQ(outcome.value, Json(nullptr));
            // Exactly one more: an accepted event must be neither dropped nor queued twice.
            EXPECT_EQ(queued(), before + 1);
            ++accepted;
        } else {
            EXPECT_EQ(outcome.kind, platform::shell::InvokeOutcome::Kind::Rejected);
            // The rejection is the bare message as a JSON string, not an object around it.
            EXPECT_EQ(outcome.value, Json(c.refusal));
            EXPECT_EQ(queued(), before) << "a refused event captures nothing";
        }
    }
    // Matches the rows with an empty refusal. A row that changes sides, or an accepted row that is
    // added or removed, has to be reflected here.
    EXPECT_EQ(accepted, 11u);
}

// Shows that the status argument follows the same rules for names as the events do: a string or a
// map with a single key and null, in exact lower case.
TEST_F(AnalyticsDispatch, TheTelegramStatusTakesTheThreeNamesOnly) {
    const std::string prefix = "invalid args `status` for command `analytics_set_telegram_status`: ";
    // The rows for "authorized" and "unauthorized" succeed in one form each. In the map form
    // {"unknown": 0} the name is valid, so the refusal is about the value 0, which should be null.
    const struct {
        const char* payload;
        std::string refusal;
    } cases[] = {
        {R"({"status": "authorized"})", ""},
        {R"({"status": {"unauthorized": null}})", ""},
        {R"({"status": "Authorized"})",
         prefix + "unknown variant `Authorized`, expected one of `unknown`, `authorized`, `unauthorized`"},
        {R"({"status": 1})", prefix + "invalid type: integer `1`, expected string or map"},
        {R"({"status": {"unknown": 0}})", prefix + "invalid type: integer `0`, expected unit"},
        {R"({})", prefix + "command analytics_set_telegram_status missing required key status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto outcome = call("analytics_set_telegram_status", c.payload);
        if (c.refusal.empty()) {
            EXPECT_EQ(outcome.kind, platform::shell::InvokeOutcome::Kind::Resolved) << outcome.value;
            // The command has no result of its own, so success is a plain null.
            EXPECT_EQ(outcome.value, Json(nullptr));
        } else {
            EXPECT_EQ(outcome.value, Json(c.refusal));
        }
    }
}

// Builds its own app instead of using the fixture, because the fixture always sets up a client
// with a project key and a host.
TEST(AnalyticsDispatchDisabled, WithoutAClientBothCommandsAnswerNullAndNothingWaits) {
    // Undecided here too: with a client the event would wait in the queue, so the zero at the end
    // means that nothing was kept.
    analytics::consent::set(analytics::consent::Consent::Undecided);
    platform::shell::Builder builder;
    install(builder);
    auto built = builder.build({});
    ASSERT_TRUE(built);
    platform::shell::WindowConfig window;
    window.label = "main";
    window.focus = false;
    ASSERT_TRUE(built->handle().create_window(window));
    analytics::AnalyticsOptions options;
    // Default settings, without the fixture's getenv that supplies a key and a host.
    options.settings = {};
    analytics::init_analytics_state(built->handle(), options);
    // Both payloads are well formed, so the test reaches the commands themselves and does not stop
    // at the argument reader.
    for (const auto& [command, payload] :
         {std::pair{"analytics_capture",
                    Json{{"event", {{"event", "file_downloaded"}, {"properties", {{"context_id", "c"}}}}}}},
          std::pair{"analytics_set_telegram_status", Json{{"status", "authorized"}}}}) {
        SCOPED_TRACE(command);
        std::promise<platform::shell::InvokeOutcome> promise;
        auto future = promise.get_future();
        built->handle().invoke({"main", command, payload}, [&promise](platform::shell::InvokeOutcome outcome) {
            promise.set_value(std::move(outcome));
        });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // The same null as with a client, so a caller cannot tell from the answer whether
        // analytics is running.
        EXPECT_EQ(future.get().value, Json(nullptr));
    }
    // Checked after both commands, so neither may have left an event waiting.
    EXPECT_EQ(built->handle().state<analytics::AnalyticsState>().pending_count(), 0u);
}

}  // namespace
}  // namespace bc::dispatch
