/*
 * Pins down what the browser events look like once written: the exact JSON text, the event name
 * and the payload shape declared in the bindings table, with one sample per type. written() turns
 * an event of whatever type into a common row, so a single loop can check the samples against a
 * parallel list of texts. Three smaller tests cover the end time of a download, the address parts
 * of a pop-up header and the refusal to send without an application handle. The only sends tried
 * here are ones expected to fail.
 */
#include "plugins/browser/events/events.hpp"

#include <set>

#include <gtest/gtest.h>

#include "bindings/events.hpp"
#include "platform/shell/app_handle.hpp"

namespace {

using namespace bc::plugins::browser::events;
using bc::plugins::browser::downloads::meta::DownloadState;

// A row that no longer depends on the event's C++ type, which lets events of different types share
// one array. The two names come from static members of the event type, so the views outlast the
// temporary event; the JSON text is built per event and therefore owned.
struct Written {
    std::string_view type_name;
    std::string_view event_name;
    std::string json;
};

// E needs static type_name and event_name members and a write_json overload. Events wrapped by
// ok_event and events built directly both go through here.
template <class E>
Written written(const E& event) {
    return {E::type_name, E::event_name, write_json(event).dump()};
}

TEST(BrowserEvents, EachTypeIsWrittenAsItsOneValueUnderItsKebabCaseName) {
    // Percent -1 and total 0 are expected back as they are, neither clamped nor left out. The end
    // time goes through completed_at first and is expected as 1735526400000.
    EventDownloadStatus download{"d1",
                                 "https://a.test/f.zip",
                                 "ctx",
                                 "f.zip",
                                 "/tmp/f.zip",
                                 -1,
                                 10,
                                 0,
                                 5,
                                 completed_at(DownloadState::Finished, 13380000000000000),
                                 DownloadState::Finished};
    // Rows are paired with `expected` by position alone, so a new event type has to be inserted at
    // the same index in both arrays.
    const Written cases[] = {
        written(ok_event<CloseTabEvent>(EventCloseTabData{"t1"})),
        written(ok_event<SuspendTabEvent>(EventSuspendTabData{"t1"})),
        written(ok_event<ActivateTabEvent>(EventActivateTabData{"t1"})),
        written(ok_event<TabInMemoryEvent>(EventTabInMemoryData{"t1"})),
        written(ok_event<FramePresentedEvent>(EventFramePresentedData{"t1"})),
        written(ok_event<DownloadOnlyTabEvent>(EventDownloadOnlyTabData{"t1"})),
        written(ok_event<OpenNewTabEvent>(EventOpenNewTabData{"", "about:blank", false, std::nullopt})),
        written(ok_event<OpenTabBrowserEvent>(EventOpenTabBrowserData{"https://a.test/", true, std::nullopt})),
        written(ok_event<ContextCefTabsClosedEvent>(EventContextCefTabsClosedData{"c1", {}})),
        written(ok_event<EndLoadEvent>(EventEndLoadData{"t1", "https://a.test/", 200, false})),
        written(ok_event<ErrorLoadingEvent>(EventErrorLoadingData{"t1", "", "", false, std::nullopt})),
        written(ok_event<BrowserLoadingEvent>(EventBrowserLoadingData{"t1", 0.5 * 100.0})),
        written(ok_event<NavStateEvent>(EventNavStateData{"t1", false, true, false, true})),
        written(ok_event<AddressChangeEvent>(EventAddressChangeData{"t1", "file:///x", std::nullopt})),
        written(ok_event<BrowserTitleEvent>(EventBrowserTitleData{"t1", "a \"q\"\n\xef\xbf\xbd"})),
        written(ok_event<FaviconEvent>(EventFaviconData{"t1", "/f/ab.png"})),
        written(ok_event<PopupHeaderEvent>(EventPopupHeaderData::make("t1", true, std::nullopt, "T", std::nullopt))),
        written(ok_event<BrowserAudioState>(EventBrowserAudioState{"t1", "c1", true, false})),
        written(ok_event<DownloadStatus>(download)),
        written(TextSelectionActionEvent{EventTextSelectionActionData{std::nullopt, TextSelectionAction::AskAi, "x"}}),
        written(BrowserFileDialogEvent{"passwords-csv", true}),
        written(ExternalProtocolEvent{"mailto:a@b.test"}),
        written(NativeWindowAddedEvent{NativeAppWindowEventData{"a", "w", "f", "e", "T", {1, -2, 3, 4}}}),
        written(NativeWindowRemovedEvent{}),
        written(NativeWindowUpdatedEvent{}),
        written(NativeAppStateChangedEvent{
            NativeAppStateChanged{"a", 7, NativeAppState::Running, NativeAppState::Launching, {"E1", "boom"}}}),
        written(NativeOperationFailedEvent{
            NativeOperationFailed{"a", 1, "w", "f", NativeOperationType::LaunchNativeApp, "E", "m"}}),
    };
    // Compared character for character, so key order, key spelling (contextId in one event,
    // context_id in another) and null for an empty optional are all fixed here. The percent must
    // stay 50.0, not 50. In the title, quotes and the newline are escaped while the three bytes of
    // U+FFFD stay raw. Default-constructed window events give empty strings and zeros, not nulls.
    const char* expected[] = {
        R"({"status":"ok","data":{"id":"t1"}})",
        R"({"status":"ok","data":{"id":"t1"}})",
        R"({"status":"ok","data":{"id":"t1"}})",
        R"({"status":"ok","data":{"id":"t1"}})",
        R"({"status":"ok","data":{"id":"t1"}})",
        R"({"status":"ok","data":{"id":"t1"}})",
        R"({"status":"ok","data":{"id_from":"","url":"about:blank","open_now":false,"presentation":null}})",
        R"({"status":"ok","data":{"url":"https://a.test/","open_now":true,"context":null}})",
        R"({"status":"ok","data":{"contextId":"c1","closedTabs":[]}})",
        R"({"status":"ok","data":{"id":"t1","url":"https://a.test/","status_code":200,"is_main_frame":false}})",
        R"({"status":"ok","data":{"id":"t1","error_text":"","failed_url":"","is_main_frame":false,"presentation":null}})",
        R"({"status":"ok","data":{"id":"t1","percent":50.0}})",
        R"({"status":"ok","data":{"id":"t1","is_loading":false,"can_back":true,"can_forward":false,"popup_open":true}})",
        R"({"status":"ok","data":{"id":"t1","new_url":"file:///x","presentation":null}})",
        "{\"status\":\"ok\",\"data\":{\"id\":\"t1\",\"title\":\"a \\\"q\\\"\\n\xef\xbf\xbd\"}}",
        R"({"status":"ok","data":{"id":"t1","favicon_path":"/f/ab.png"}})",
        R"({"status":"ok","data":{"parent_id":"t1","active":true,"url":null,"title":"T","favicon_path":null,"presentation":null}})",
        R"({"status":"ok","data":{"id":"t1","context_id":"c1","is_started":true,"is_muted":false}})",
        R"({"status":"ok","data":{"id":"d1","url":"https://a.test/f.zip","context":"ctx","file_name":"f.zip","full_path":"/tmp/f.zip","percent":-1,"received_bytes":10,"total_bytes":0,"download_speed":5,"completed_at":1735526400000,"state":"Finished"}})",
        R"({"tabId":null,"action":"askAi","text":"x"})",
        R"({"tabId":"passwords-csv","open":true})",
        R"("mailto:a@b.test")",
        R"({"appId":"a","windowId":"w","frontWindowId":"f","eventId":"e","title":"T","pos":{"x":1,"y":-2,"width":3,"height":4}})",
        R"({"appId":"","windowId":"","frontWindowId":"","eventId":"","title":"","pos":{"x":0,"y":0,"width":0,"height":0}})",
        R"({"appId":"","windowId":"","frontWindowId":"","eventId":"","title":"","pos":{"x":0,"y":0,"width":0,"height":0}})",
        R"({"appId":"a","sequence":7,"appState":"Running","appStatePrevious":"Launching","error":["E1","boom"]})",
        R"({"app_id":"a","sequence":1,"window_id":"w","front_window_id":"f","operation_type":"launchNativeApp","error_code":"E","error_message":"m"})",
    };
    // Keeps the index loop inside both arrays: a row added to just one of them stops the build.
    // The count must be raised here and in the check on `names` at the end of the test.
    static_assert(std::size(cases) == 27 && std::size(expected) == 27);
    // Collects the event names to prove them distinct. The first six rows have identical JSON, so
    // their names are all that tells those events apart.
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].type_name);
        // The event name is written by hand or by macro nowhere in this test: it is derived from
        // the type name, so renaming a type without its event name fails here.
        EXPECT_EQ(cases[i].event_name, bc::bindings::kebab_case(cases[i].type_name));
        EXPECT_EQ(cases[i].json, expected[i]);
        names.insert(cases[i].event_name);
        // The bindings table declares the shape each type writes.
        const auto* binding = bc::bindings::browser_event(cases[i].type_name);
        // Fatal on purpose: the switch below dereferences the entry, so a type absent from the
        // table has to end the test first.
        ASSERT_NE(binding, nullptr);
        const bc::Json value = bc::Json::parse(cases[i].json);
        switch (binding->shape) {
            case bc::bindings::PayloadShape::Envelope:
            case bc::bindings::PayloadShape::Fallible:
                // Checking the first key also checks order: "status" must come before "data",
                // which a writer that sorts its keys would reverse.
                EXPECT_TRUE(value.is_object() && value.size() == 2 && value.begin().key() == "status");
                break;
            // A record must not carry a "status" key, or it could be mistaken for an envelope.
            case bc::bindings::PayloadShape::Record: EXPECT_TRUE(value.is_object() && !value.contains("status")); break;
            // None of the expected texts is an array, so a sampled type declared as a list in the
            // table fails here.
            case bc::bindings::PayloadShape::List: EXPECT_TRUE(value.is_array()); break;
            case bc::bindings::PayloadShape::Text: EXPECT_TRUE(value.is_string()); break;
        }
    }
    EXPECT_EQ(names.size(), 27u);
}

// Two conditions must both hold for a time to appear: the state is Finished or Error, and the end
// time is not 0. Cancel, InProgress and Pause give none even with a valid end time.
TEST(BrowserEvents, DownloadCompletionTimeOnlyForEndedDownloadsWithAnEndTime) {
    struct Case {
        DownloadState state;
        std::int64_t end_time_us;
        std::optional<std::int64_t> expected;
    };
    // Input is microseconds since 1601, output milliseconds since 1970, 11644473600000 ms apart.
    // So 13380000000000000 gives 13380000000000 - 11644473600000 = 1735526400000, and 999 extra
    // microseconds change nothing. The third row lies 999 microseconds before 1970: truncation
    // gives 0 where flooring would give -1.
    const Case cases[] = {
        {DownloadState::Finished, 13380000000000000, 1735526400000},
        {DownloadState::Error, 13380000000000999, 1735526400000},
        // Before 1970: truncation toward zero, not flooring.
        {DownloadState::Finished, 11644473599999001, 0},
        {DownloadState::Finished, 0, std::nullopt},
        {DownloadState::Cancel, 13380000000000000, std::nullopt},
        {DownloadState::InProgress, 13380000000000000, std::nullopt},
        {DownloadState::Pause, 13380000000000000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bc::json::enum_name(c.state));
        EXPECT_EQ(completed_at(c.state, c.end_time_us), c.expected);
    }
}

// The presentation is derived from the URL inside make(), not passed by the caller.
TEST(BrowserEvents, PopupHeaderPresentsOnlyTheAddressItCarries) {
    const auto with_url =
        EventPopupHeaderData::make("t1", true, "https://user:pw@a.test/p?q#f", std::nullopt, std::nullopt);
    // The url field keeps the address whole, user name and password included, while the origin
    // shown to people drops them. Path, query and fragment together form the tail.
    EXPECT_EQ(write_json(with_url).dump(),
              R"({"parent_id":"t1","active":true,"url":"https://user:pw@a.test/p?q#f","title":null,)"
              R"("favicon_path":null,"presentation":{"origin":"https://a.test","encodedTail":"/p?q#f",)"
              R"("readableTail":"/p?q#f"}})");
    // Without a URL there is nothing to split, so the presentation is null instead of an object
    // with empty parts.
    const auto ended = EventPopupHeaderData::make("t1", false, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(write_json(ended).dump(),
              R"({"parent_id":"t1","active":false,"url":null,"title":null,"favicon_path":null,"presentation":null})");
}

// The handle is global, so it is cleared first; the outcome then does not hang on what earlier
// tests left behind.
TEST(BrowserEvents, NothingIsSentWithoutTheApplicationHandle) {
    bc::platform::shell::testing::clear_global_app_handle();
    const auto sent = emit(std::nullopt, ok_event<CloseTabEvent>(EventCloseTabData{"t1"}));
    // Stops the test before error() is read from a result that holds no error.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "APP_HANDLE is not set");
    // The targeted send must fail with the same message as the broadcast one, whichever window
    // label is given.
    const auto targeted = emit_to(std::nullopt, "passwords", BrowserFileDialogEvent{"x", false});
    ASSERT_FALSE(targeted);
    EXPECT_EQ(targeted.error().to_string(), "APP_HANDLE is not set");
}

}  // namespace
