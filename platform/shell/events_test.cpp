/*
 * Checks the event registry, the name rule and emission against an app with three windows. A
 * recording sink stands in for the front end and writes each delivery as one line of text, so a
 * test can compare receivers, order and payload at once. In-process listeners write to local
 * vectors in the same way, which shows where their matching differs from that of web views.
 */
#include "platform/shell/events.hpp"

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"

namespace bc::platform::shell {
namespace {

// Two good entries come first, then one clash for each map: a new type with a used name, and a
// used type with a new name.
TEST(ShellEventRegistry, DuplicateNameIsRefusedWithTheStartUpText) {
    EventRegistry registry;
    ASSERT_TRUE(registry.insert("AudioEvent", "audio-event"));
    ASSERT_TRUE(registry.insert("AppExitConfirmRequested", "app-exit-confirm-requested"));
    auto duplicate = registry.insert("AudioEvent2", "audio-event");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().to_string(), "Another event with name audio-event is already registered!");
    EXPECT_EQ(registry.insert("AudioEvent", "other-name").error().to_string(),
              "event type AudioEvent is already registered");
    // The count is still two, so neither refused call added a type.
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.event_name("AppExitConfirmRequested"), "app-exit-confirm-requested");
    EXPECT_EQ(registry.event_name("Unknown"), std::nullopt);
}

// The accepted cases include the empty name and letters and digits of other scripts, so a check
// limited to ASCII would fail here. The last two refused cases are malformed UTF-8: bytes that
// never occur in it, and a lead byte with nothing after it.
TEST(ShellEventNames, OnlyLettersDigitsAndFourMarks) {
    struct Case {
        std::string name;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"app-exit-prepare-requested", true},
        {"plugin:window/focus_changed", true},
        {"Ereignis-42", true},
        {"событие", true},
        {"事件", true},
        {"٣", true},  // an Arabic-Indic digit
        {"has space", false},
        {"dot.ted", false},
        {"semi;colon", false},
        {"quote\"", false},
        {"em—dash", false},
        {"\xff\xfe", false},
        {"\xc3", false},
    };
    for (const auto& c : cases) {
        // Adds the name to a failure message, since all cases share one expectation line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_event_name(c.name).has_value(), c.ok);
    }
    EXPECT_EQ(check_event_name("a b").error().to_string(),
              "illegal event name `a b`: only letters, digits, '-', '/', ':' and '_' are allowed");
}

// Records what the sink is given. The sink captures this object's address, so the object must stay
// in place and outlive every sink made from it.
struct EventsTestFrames {
    std::mutex mutex;
    std::vector<std::string> seen;
    FrontendSink sink() {
        FrontendSink out;
        out.event = [this](const Webview& target, std::string_view event, const Json& payload) -> Result<void> {
            std::lock_guard lock(mutex);
            // One entry is the web view's label, a space and the JSON text, which lets a test
            // compare whole deliveries as strings.
            seen.push_back(target.label() + " " + json::dump(Json{{"event", event}, {"payload", payload}}));
            return {};
        };
        return out;
    }
};

// The windows are created in the order main, passwords, files, and the expected delivery order in
// the tests rests on that.
struct EventsTestApp {
    EventsTestApp() {
        Builder builder;
        auto built = builder.build({});
        // The ASSERT macros return from the function, which a constructor does not allow, so
        // EXPECT is used here.
        EXPECT_TRUE(built);
        app.emplace(std::move(*built));
        for (const char* label : {"main", "passwords", "files"}) {
            WindowConfig config;
            config.label = label;
            EXPECT_TRUE(app->handle().create_window(config));
        }
        // Set after the windows exist, so nothing emitted during their creation can end up in the
        // record.
        app->handle().set_frontend_sink(frames.sink());
    }
    const AppHandle& handle() const { return app->handle(); }

    // Declared before the app, so it is destroyed after it: the app's sink points into this
    // object.
    EventsTestFrames frames;
    std::optional<App> app;
};

// Four emissions with ids 1 to 4 go to one label, to all, to another label and to a label without
// a window. The ids in the payloads tell which emission each receiver saw.
TEST(ShellEmit, ToAllWindowsOrToOneLabel) {
    EventsTestApp app;
    std::vector<std::string> any_target;
    std::vector<std::string> passwords_only;
    const ListenerId any = app.handle().listen("password-added-event", [&](const EventDelivery& d) {
        any_target.push_back(d.target.value_or("*") + " " + json::dump(d.payload));
    });
    app.handle().listen(
        "password-added-event",
        [&](const EventDelivery& d) { passwords_only.push_back(d.target.value_or("*") + " " + json::dump(d.payload)); },
        "passwords");
    std::vector<std::string> other_event;
    // Listens for a different name and must stay silent, which shows that the name is compared as
    // well as the target.
    app.handle().listen("search-progress-event", [&](const EventDelivery& d) { other_event.emplace_back(d.name); });

    ASSERT_TRUE(app.handle().emit_to("passwords", "password-added-event", Json{{"id", 1}}));
    ASSERT_TRUE(app.handle().emit("password-added-event", Json{{"id", 2}}));
    ASSERT_TRUE(app.handle().emit_to("main", "password-added-event", Json{{"id", 3}}));
    // A label that no window has reaches no web view and is no error.
    ASSERT_TRUE(app.handle().emit_to("nobody", "password-added-event", Json{{"id", 4}}));

    // Five entries: one for id 1, three for id 2 in window order, one for id 3 and none for id 4.
    EXPECT_EQ(app.frames.seen, (std::vector<std::string>{
                                   R"(passwords {"event":"password-added-event","payload":{"id":1}})",
                                   R"(main {"event":"password-added-event","payload":{"id":2}})",
                                   R"(passwords {"event":"password-added-event","payload":{"id":2}})",
                                   R"(files {"event":"password-added-event","payload":{"id":2}})",
                                   R"(main {"event":"password-added-event","payload":{"id":3}})",
                               }));
    // The listener without a target hears all four, even the one for a label without a window,
    // because listeners are matched without looking at the windows. The star marks an emission to
    // all.
    EXPECT_EQ(any_target, (std::vector<std::string>{R"(passwords {"id":1})", R"(* {"id":2})", R"(main {"id":3})",
                                                    R"(nobody {"id":4})"}));
    // The listener bound to passwords hears its own label and the emission to all, but not ids 3
    // and 4.
    EXPECT_EQ(passwords_only, (std::vector<std::string>{R"(passwords {"id":1})", R"(* {"id":2})"}));
    EXPECT_TRUE(other_event.empty());

    // After removal, id 5 leaves the first listener's count at four while the other goes from two
    // to three, so only the given id was removed.
    app.handle().unlisten(any);
    ASSERT_TRUE(app.handle().emit("password-added-event", Json{{"id", 5}}));
    EXPECT_EQ(any_target.size(), 4u);
    EXPECT_EQ(passwords_only.size(), 3u);
}

// Covers the typed path, then a refused name, then a sink that fails for one web view.
TEST(ShellEmit, TypedEmitIllegalNamesAndDeliveryFailures) {
    EventsTestApp app;
    ASSERT_TRUE(app.handle().event_registry().insert("AppExitConfirmRequested", "app-exit-confirm-requested"));
    ASSERT_TRUE(app.handle().emit_type("AppExitConfirmRequested", nullptr));
    // One emission by type gives three entries, one for each window, and the null pointer arrives
    // as JSON null.
    EXPECT_EQ(app.frames.seen.size(), 3u);
    EXPECT_EQ(app.frames.seen[0], R"(main {"event":"app-exit-confirm-requested","payload":null})");
    EXPECT_EQ(app.handle().emit_type("NeverRegistered", nullptr).error().to_string(),
              "event type NeverRegistered is not registered");

    // Emptied so that the check below can show that the illegal name added nothing.
    app.frames.seen.clear();
    bool heard = false;
    // Listening to an illegal name succeeds, so the flag can prove that the name check comes
    // before the listeners are called.
    app.handle().listen("bad name", [&](const EventDelivery&) { heard = true; });
    EXPECT_EQ(app.handle().emit("bad name", nullptr).error().to_string(),
              "illegal event name `bad name`: only letters, digits, '-', '/', ':' and '_' are allowed");
    EXPECT_TRUE(app.frames.seen.empty());
    EXPECT_FALSE(heard);

    // Only the event function is set, so no filter applies and each delivery goes through it.
    FrontendSink failing;
    failing.event = [](const Webview& target, std::string_view, const Json&) -> Result<void> {
        if (target.label() == "passwords") return fail("connection lost");
        return {};
    };
    app.handle().set_frontend_sink(std::move(failing));
    // The sink accepts main and fails on passwords, and that error comes back with its text
    // unchanged. The emission to files alone then succeeds, since it never touches passwords.
    EXPECT_EQ(app.handle().emit("audio-event", nullptr).error().to_string(), "connection lost");
    EXPECT_TRUE(app.handle().emit_to("files", "audio-event", nullptr));
}

// After the destruction, the emission to files succeeds with no receiver and the one to all
// reaches main and passwords, which makes two entries in total.
TEST(ShellEmit, ADestroyedWindowGetsNothing) {
    EventsTestApp app;
    ASSERT_TRUE(app.handle().window("files")->destroy());
    ASSERT_TRUE(app.handle().emit_to("files", "search-progress-event", Json::object()));
    ASSERT_TRUE(app.handle().emit("search-progress-event", Json::object()));
    EXPECT_EQ(app.frames.seen.size(), 2u);
    for (const auto& frame : app.frames.seen) {
        EXPECT_FALSE(frame.starts_with("files ")) << frame;
    }
}

}  // namespace
}  // namespace bc::platform::shell
