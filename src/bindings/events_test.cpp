#include "bindings/builder.hpp"
#include "bindings/events.hpp"

#include <optional>
#include <set>

#include <gtest/gtest.h>

namespace {

TEST(BindingsEvents, KebabCaseOfRecordNames) {
    struct Case {
        const char* type;
        const char* name;
    };
    const Case cases[] = {
        {"AudioEvent", "audio-event"},
        {"DownloadStatus", "download-status"},
        {"DbPoolChangesEvent", "db-pool-changes-event"},
        {"CanvasAppUsageStatsInvalidatedEvent", "canvas-app-usage-stats-invalidated-event"},
        {"AppExitPrepareRequested", "app-exit-prepare-requested"},
        {"SearchProgressEvent", "search-progress-event"},
        {"HTTPServerEvent", "http-server-event"},
        {"Tab2Event", "tab2-event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(bc::bindings::kebab_case(c.type), c.name);
    }
}

TEST(BindingsEvents, RegistryHoldsAllEventsInOrderAndRefusesDuplicates) {
    auto registry = bc::bindings::build_event_registry();
    ASSERT_TRUE(registry) << registry.error().to_string();
    const auto& entries = registry->entries();
    ASSERT_EQ(entries.size(), 78u);
    EXPECT_EQ(entries.front().event_name, "audio-event");
    EXPECT_EQ(entries.back().event_name, "browser-password-picker-event");
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.event_name);
    EXPECT_EQ(names.size(), 78u);

    bc::bindings::EventRegistryBuilder builder;
    ASSERT_TRUE(builder.register_event("DiskChangeEvent"));
    auto again = builder.register_event("DiskChangeEvent");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Another event with name disk-change-event is already registered!");
}

TEST(BindingsEvents, BrowserEventTableMatchesTheCatalogue) {
    using bc::bindings::EventTarget;
    using bc::bindings::PayloadShape;
    // The catalogue: event name, payload (E: envelope of the record, R: the
    // record, L: list of the record, T: text), record, target.
    struct Row {
        const char* name;
        char shape;
        const char* record;
        EventTarget target;
    };
    const Row catalogue[] = {
        {"close-tab-event", 'E', "EventCloseTabData", EventTarget::All},
        {"suspend-tab-event", 'E', "EventSuspendTabData", EventTarget::All},
        {"profile-browser-restart-event", 'E', "EventProfileBrowserRestartData", EventTarget::All},
        {"activate-tab-event", 'E', "EventActivateTabData", EventTarget::All},
        {"tab-in-memory-event", 'E', "EventTabInMemoryData", EventTarget::All},
        {"frame-presented-event", 'E', "EventFramePresentedData", EventTarget::All},
        {"download-only-tab-event", 'E', "EventDownloadOnlyTabData", EventTarget::All},
        {"context-cef-tabs-closed-event", 'E', "EventContextCefTabsClosedData", EventTarget::All},
        {"open-tab-browser-event", 'E', "EventOpenTabBrowserData", EventTarget::All},
        {"open-new-tab-event", 'E', "EventOpenNewTabData", EventTarget::All},
        {"end-load-event", 'E', "EventEndLoadData", EventTarget::All},
        {"favicon-event", 'E', "EventFaviconData", EventTarget::All},
        {"nav-state-event", 'E', "EventNavStateData", EventTarget::All},
        {"popup-header-event", 'E', "EventPopupHeaderData", EventTarget::All},
        {"browser-audio-state", 'E', "EventBrowserAudioState", EventTarget::All},
        {"browser-title-event", 'E', "EventBrowserTitleData", EventTarget::All},
        {"error-loading-event", 'E', "EventErrorLoadingData", EventTarget::All},
        {"address-change-event", 'E', "EventAddressChangeData", EventTarget::All},
        {"browser-loading-event", 'E', "EventBrowserLoadingData", EventTarget::All},
        {"download-status", 'E', "EventDownloadStatus", EventTarget::All},
        {"password-added-event", 'R', "PasswordEntryData", EventTarget::Passwords},
        {"password-changed-event", 'R', "PasswordEntryData", EventTarget::Passwords},
        {"password-removed-event", 'R', "PasswordEntryData", EventTarget::Passwords},
        {"password-import-complete-event", 'R', "EventPasswordImportComplete", EventTarget::Passwords},
        {"password-import-conflicts-event", 'L', "PasswordEntryData", EventTarget::Passwords},
        {"text-selection-action-event", 'R', "EventTextSelectionActionData", EventTarget::Main},
        {"browser-file-dialog-event", 'R', "BrowserFileDialogEvent", EventTarget::All},
        {"external-protocol-event", 'T', "String", EventTarget::All},
        {"native-window-added-event", 'R', "NativeAppWindowEventData", EventTarget::None},
        {"native-window-removed-event", 'R', "NativeAppWindowEventData", EventTarget::None},
        {"native-window-updated-event", 'R', "NativeAppWindowEventData", EventTarget::None},
        {"native-app-state-changed-event", 'R', "NativeAppStateChanged", EventTarget::None},
        {"native-operation-failed-event", 'R', "NativeOperationFailed", EventTarget::None},
    };
    const auto shape_letter = [](PayloadShape s) {
        switch (s) {
            case PayloadShape::Envelope: return 'E';
            case PayloadShape::Fallible: return 'F';
            case PayloadShape::Record: return 'R';
            case PayloadShape::List: return 'L';
            case PayloadShape::Text: return 'T';
        }
        return '?';
    };
    const auto table = bc::bindings::browser_events();
    ASSERT_EQ(table.size(), std::size(catalogue));
    std::set<std::string> seen;
    for (const auto& row : catalogue) {
        SCOPED_TRACE(row.name);
        const bc::bindings::BrowserEventBinding* found = nullptr;
        for (const auto& b : table) {
            if (bc::bindings::kebab_case(b.type_name) == row.name) found = &b;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(shape_letter(found->shape), row.shape);
        EXPECT_EQ(found->record, row.record);
        EXPECT_EQ(found->target, row.target);
        EXPECT_EQ(bc::bindings::browser_event(found->type_name), found);
        seen.insert(row.name);
    }
    EXPECT_EQ(seen.size(), 33u);

    // Registered, in the table's order, among the other events.
    const auto types = bc::bindings::event_types();
    std::size_t at = 0;
    for (const auto& b : table) {
        SCOPED_TRACE(std::string(b.type_name));
        while (at < types.size() && types[at] != b.type_name) ++at;
        ASSERT_LT(at, types.size());
    }
}

}  // namespace

namespace bc::bindings {
namespace {

TEST(TypedBindings, HoldsItsCommandHandlerAndTheEventsInOrder) {
    int calls = 0;
    auto built = build_typed_bindings([&calls](platform::shell::Invoke) { return ++calls, true; });
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->command_handler().use_count(), 1);
    EXPECT_EQ(built->events().entries().size(), event_types().size());
    EXPECT_EQ(built->events().entries().front().event_name, "audio-event");
    // The commands were described as the command set was given.
    EXPECT_EQ(built->descriptors().typed.size(), 151u);
    EXPECT_EQ(built->descriptors().typed.back().name, "agent_register_attachment_paths");
    EXPECT_NE(built->types().find_named("Rect"), nullptr);
    EXPECT_FALSE(built->types().failure());

    // Each event's payload type entered the same collection, in registration
    // order, after the commands' types.
    const auto& payloads = built->event_payloads();
    ASSERT_EQ(payloads.size(), event_types().size());
    json::TypeCollection commands_only;
    (void)export_descriptors(commands_only, {});
    std::size_t previous = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(payloads[i].event_name);
        EXPECT_EQ(payloads[i].event_name, built->events().entries()[i].event_name);
        EXPECT_EQ(payloads[i].type_name, event_types()[i]);
        ASSERT_EQ(payloads[i].payload.kind, json::TypeDesc::Kind::Reference);
        const json::NamedType* named = built->types().find_named(payloads[i].payload.name);
        ASSERT_NE(named, nullptr);
        const auto at = static_cast<std::size_t>(named - built->types().types().data());
        if (commands_only.find_named(named->name)) continue;
        EXPECT_GT(at, previous);
        previous = at;
    }
    EXPECT_EQ(payloads[5].event_name, "search-progress-event");
    EXPECT_EQ(payloads[5].payload.name, "SearchProgressEvent");

    // The plugin's set-up holds a copy: its names outlive the builder it came
    // from.
    std::optional<TypedBindings> original(std::move(*built));
    const TypedBindings held = *original;
    original.reset();
    for (std::size_t i = 0; i < held.event_payloads().size(); ++i) {
        const auto& payload = held.event_payloads()[i].payload;
        EXPECT_EQ(payload.name, event_types()[i]);
        ASSERT_NE(held.types().find_named(payload.name), nullptr);
        EXPECT_EQ(held.types().find_named(payload.name)->name, event_types()[i]);
    }
    EXPECT_EQ(held.descriptors().typed.size(), 151u);

    // Without a command set the default handler takes nothing.
    TypedBindings empty;
    EXPECT_EQ(empty.events().entries().size(), 0u);
    EXPECT_TRUE(empty.event_payloads().empty());
    EXPECT_TRUE(empty.descriptors().typed.empty());
    EXPECT_TRUE(empty.command_handler());
}

struct FirstMark {
    bool on = false;
};
constexpr auto json_record(json::Tag<FirstMark>) {
    return json::record<FirstMark>("Mark", json::Unknown::Ignore, json::field("on", &FirstMark::on));
}
struct SecondMark {
    bool off = false;
};
constexpr auto json_record(json::Tag<SecondMark>) {
    return json::record<SecondMark>("Mark", json::Unknown::Ignore, json::field("off", &SecondMark::off));
}

TEST(TypedBindings, DescribesTheCommandSetOnceAsItTakesItAndKeepsAClash) {
    int exports = 0;
    TypedBindings bindings;
    bindings.commands(CommandSet{std::make_shared<const CommandHandler>([](platform::shell::Invoke) { return true; }),
                                 [&exports](json::TypeCollection& types) {
                                     ++exports;
                                     json::describe<FirstMark>(types);
                                     json::describe<SecondMark>(types);
                                     DescriptorExport out;
                                     out.typed.push_back(CommandDescriptor{false, "mark", {}, {}, {}, {}});
                                     return out;
                                 }});
    EXPECT_EQ(exports, 1);
    ASSERT_EQ(bindings.descriptors().typed.size(), 1u);
    ASSERT_TRUE(bindings.types().failure());
    EXPECT_EQ(bindings.types().failure()->message(),
              "two types are named `Mark`: bc::bindings::(anonymous namespace)::FirstMark and "
              "bc::bindings::(anonymous namespace)::SecondMark");
}

TEST(TypedBindings, ARepeatedEventNameStopsTheBuild) {
    const std::string_view types[] = {"AudioEvent", "DiskChangeEvent", "AudioEvent"};
    auto built = build_typed_bindings([](platform::shell::Invoke) { return false; }, {}, types);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "Another event with name audio-event is already registered!");
}

}  // namespace
}  // namespace bc::bindings
