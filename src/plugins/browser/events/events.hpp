/*
 * Defines the values sent to the front end and the path that turns them into messages. A record
 * gets its JSON either from a json_record() or json_enum() table pairing key texts with members,
 * or from hand-written write_json() and describe_json() functions that must agree with each other.
 * Most event types wrap such a record; ok_event() adds the envelope, and emit() or emit_to()
 * writes the event as JSON and hands it with its name to emit_named() or emit_named_to(). Nothing
 * is remembered between sends, so the application has to be passed in on each call. The shorthands
 * at the end do these steps in one call for common tab events.
 */
#pragma once

// The browser events: what tabs, pages, pop-ups, downloads, file dialogs and
// the native-window layer tell the front end.
//
// Each event type wraps one value and is written as that value: most wrap the
// result envelope {"status":"ok","data":<record>}, some a bare record, a list
// or a text. Its event name is a constant of the type (`event_name`, the
// kebab-case form of the type name), so sending builds no name.
//
// emit() sends to every window of the application it is given and emit_to()
// to one window label of it; the sender hands over the application of its tab
// registry (or services record), so an event never reaches another
// application of the process. Without one, nothing is sent ("APP_HANDLE is not
// set"). A failed send is a value for the emitter to drop or log; nothing is
// retried. Any thread; the shell never waits for a page.
//
// Records are plain owned values: keys in field order, a field that admits
// null always written (as null).

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugins/browser/downloads/meta/meta.hpp"
#include "plugins/browser/events/application.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "plugins/native_apps/native_app.hpp"
#include "types/app_link.hpp"
#include "types/browser_tab_close.hpp"
#include "types/json_result.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::events {

using types::json_result::JsonResult;
using url_presentation::BrowserUrlPresentation;

// ---- tab lifecycle records ----------------------------------------------------

// Six records of one shape, {"id": tab id}, kept as distinct types.
struct EventCloseTabData {
    std::string id;
};
struct EventSuspendTabData {
    std::string id;
};
struct EventActivateTabData {
    std::string id;
};
struct EventTabInMemoryData {
    std::string id;
};
struct EventFramePresentedData {
    std::string id;
};
struct EventDownloadOnlyTabData {
    std::string id;
};

// Limits the shared templates below to exactly these records. Without the constraint their
// write_json() would compete with the overloads for other types. A further record of this shape
// has to be added here to get a writer, a name and a description.
template <class T>
concept TabIdRecord = std::same_as<T, EventCloseTabData> || std::same_as<T, EventSuspendTabData> ||
    std::same_as<T, EventActivateTabData> || std::same_as<T, EventTabInMemoryData> ||
    std::same_as<T, EventFramePresentedData> || std::same_as<T, EventDownloadOnlyTabData>;

// The one writer of the six.
template <TabIdRecord T>
Json write_json(const T& record) {
    return Json{{"id", record.id}};
}
// Gives the type's name for the front-end declarations. The last branch has no test of its own, so
// a type newly admitted by TabIdRecord needs its own branch or it would be named
// "EventDownloadOnlyTabData".
template <TabIdRecord T>
constexpr std::string_view json_type_name(json::Tag<T>) {
    if constexpr (std::same_as<T, EventCloseTabData>)
        return "EventCloseTabData";
    else if constexpr (std::same_as<T, EventSuspendTabData>)
        return "EventSuspendTabData";
    else if constexpr (std::same_as<T, EventActivateTabData>)
        return "EventActivateTabData";
    else if constexpr (std::same_as<T, EventTabInMemoryData>)
        return "EventTabInMemoryData";
    else if constexpr (std::same_as<T, EventFramePresentedData>)
        return "EventFramePresentedData";
    else
        return "EventDownloadOnlyTabData";
}
// Must name the same key as the shared writer above, since neither is derived from the other.
template <TabIdRecord T>
json::NamedDefinition describe_json(json::Tag<T>, json::TypeCollection& types) {
    return json::record_of({json::field_of<std::string>("id", types)});
}

// `id_from` is a tab id like the `id` of the other records, but under its own key. `open_now`
// starts as false here and as true in EventOpenTabBrowserData, so a sender that leaves it unset
// gets opposite results from the two.
struct EventOpenNewTabData {
    std::string id_from;
    std::string url;
    bool open_now = false;
    // Null when the sender gives no display form; nothing in this record derives it from `url`.
    std::optional<BrowserUrlPresentation> presentation;
};

// Carries no tab id, unlike EventOpenNewTabData, so a listener cannot tell from it which tab
// asked. `context` is optional and stays null unless the sender fills it.
struct EventOpenTabBrowserData {
    std::string url;
    bool open_now = true;
    std::optional<types::app_link::LinkContext> context;
};

// Keys "contextId" and "closedTabs".
struct EventContextCefTabsClosedData {
    std::string context_id;
    std::vector<types::browser_tab_close::CloseBrowserTabResult> closed_tabs;
};

// ---- page-state records -------------------------------------------------------

struct EventEndLoadData {
    std::string id;
    std::string url;
    std::int32_t status_code = 0;
    bool is_main_frame = false;
};

// Here the address is under the key "failed_url", where EventEndLoadData uses "url".
// `presentation` is a separate optional, so a sender that wants a display form of the address has
// to supply it.
struct EventErrorLoadingData {
    std::string id;
    std::string error_text;
    std::string failed_url;
    bool is_main_frame = false;
    std::optional<BrowserUrlPresentation> presentation;
};

struct EventBrowserLoadingData {
    std::string id;
    // 0 to 100, always written as a float ("50.0").
    double percent = 0.0;
};

// A snapshot of all four flags together, not a change to one of them. A sender has to fill in the
// flags that did not change as well, because an omitted one goes out as false.
struct EventNavStateData {
    std::string id;
    bool is_loading = false;
    bool can_back = false;
    bool can_forward = false;
    bool popup_open = false;
};

// This type gives AddressChangeEvent its value and, through its table, its declared shape.
// emit_address_change() writes the same keys without building one, so the two have to be changed
// together.
struct EventAddressChangeData {
    std::string id;
    std::string new_url;
    std::optional<BrowserUrlPresentation> presentation;
};

struct EventBrowserTitleData {
    std::string id;
    std::string title;
};

// Carries a path to the icon, not the image data.
struct EventFaviconData {
    std::string id;
    std::string favicon_path;
};

// One pop-up header update; at most one of url, title and favicon_path is
// set, null meaning unchanged. Built only by make().
class EventPopupHeaderData {
public:
    // `presentation` is the display form of `url` (null without one).
    static EventPopupHeaderData make(std::string parent_id, bool active, std::optional<std::string> url,
                                     std::optional<std::string> title, std::optional<std::string> favicon_path);

    // The accessors return references into the object, so they are valid for as long as it lives.
    // There are no setters: a built update is not changed in place, although it can be replaced by
    // assignment.
    const std::string& parent_id() const { return m_parent_id; }
    bool active() const { return m_active; }
    const std::optional<std::string>& url() const { return m_url; }
    const std::optional<std::string>& title() const { return m_title; }
    const std::optional<std::string>& favicon_path() const { return m_favicon_path; }
    const std::optional<BrowserUrlPresentation>& presentation() const { return m_presentation; }

private:
    // Private, so that code outside cannot create a header update whose presentation was never
    // derived from its URL. make() starts from this empty value and fills it.
    EventPopupHeaderData() = default;

    std::string m_parent_id;
    bool m_active = false;
    std::optional<std::string> m_url;
    std::optional<std::string> m_title;
    std::optional<std::string> m_favicon_path;
    // Set by make() when a URL is given and left empty otherwise, so a title-only update carries
    // null for both `url` and `presentation`.
    std::optional<BrowserUrlPresentation> m_presentation;
};
// {"parent_id","active","url","title","favicon_path","presentation"}.
Json write_json(const EventPopupHeaderData& data);
constexpr std::string_view json_type_name(json::Tag<EventPopupHeaderData>) { return "EventPopupHeaderData"; }
// Written by hand because the members are private, and a field table outside the class could not
// take pointers to them. Schema and writer therefore have to be kept in step.
json::NamedDefinition describe_json(json::Tag<EventPopupHeaderData>, json::TypeCollection& types);
// Two examples, one with the optional fields filled and one with them null, so both forms of each
// are covered. The braces build the vector by copying from an initializer list, which means the
// class has to stay copyable.
inline std::vector<EventPopupHeaderData> json_samples(json::Tag<EventPopupHeaderData>) {
    return {EventPopupHeaderData::make("tab-1", true, "https://example.org/a", "Title", "/icons/a.png"),
            EventPopupHeaderData::make("tab-1", false, std::nullopt, std::nullopt, std::nullopt)};
}

// A profile's Chromium is restarted on the other binary (its extensions
// changed): its tabs are suspended and come back. Sent again with `error`
// when the restart could not be done; the profile goes on on its binary.
struct EventProfileBrowserRestartData {
    std::string profile_id;
    // Whether it restarts to load extensions (false: its last one went).
    bool extensions = false;
    // Why it did not restart, said to the person; null while it restarts.
    std::optional<std::string> error;
};

// The context key is "context_id" here but "contextId" in EventContextCefTabsClosedData. Started
// and muted are independent flags, so a tab can report sound that is playing and muted at once.
struct EventBrowserAudioState {
    std::string id;
    std::string context_id;
    bool is_started = false;
    bool is_muted = false;
};

// The defaults agree with one another: an InProgress download has no completion time, which is
// also what the free function completed_at() returns for that state.
struct EventDownloadStatus {
    std::string id;
    std::string url;
    std::string context;
    std::string file_name;
    std::string full_path;
    std::int32_t percent = 0;
    // The byte counts are 64-bit, because a download of more than 2147483647 bytes would not fit
    // in the 32 bits used for `percent`.
    std::int64_t received_bytes = 0;
    std::int64_t total_bytes = 0;
    std::int64_t download_speed = 0;
    // Milliseconds since 1970, as the function of the same name below returns them. Inside this
    // struct the member hides that function.
    std::optional<std::int64_t> completed_at;
    downloads::meta::DownloadState state = downloads::meta::DownloadState::InProgress;
};

// The engine's end time (microseconds since 1601-01-01 UTC) as milliseconds
// since 1970, for a download that ended as Finished or Error; null for any
// other state and for an end time of 0. Division truncates toward zero.
std::optional<std::int64_t> completed_at(downloads::meta::DownloadState state, std::int64_t end_time_us);

// ---- selection, file dialog, protocol and native-window records ----------------

// The action chosen in a tab's context-menu item for selected text. One
// action now (asking the AI); an enumeration so that further actions need no
// new plumbing.
enum class TextSelectionAction { AskAi };
// Its documentation lines for the typed front-end declarations.
inline constexpr std::string_view text_selection_action_doc =
    " Действие, выбранное в пункте контекстного меню вкладки для выделенного текста.\n"
    " Сейчас одно — спросить ИИ; это перечисление, а не флаг, чтобы меню могло добавить\n"
    " другие действия (перевести, объяснить, пересказать) без новой обвязки.";

// The keys are "tabId", "action" and "text". An unmatched tab does not stop the message: `tabId`
// is then null and the selected text still goes out.
struct EventTextSelectionActionData {
    // Null when the browser could not be matched to a tab.
    std::optional<std::string> tab_id;
    TextSelectionAction action = TextSelectionAction::AskAi;
    std::string text;
};

// One shape shared by the window added, removed and updated events, so a listener tells them apart
// by event name and not by anything in the record.
struct NativeAppWindowEventData {
    std::string app_id;
    std::string window_id;
    std::string front_window_id;
    std::string event_id;
    std::string title;
    native_apps::native_app::WndPosition pos;
};

// Unknown is the first enumerator, so a zero-initialized state is Unknown as well. The texts come
// from the json_enum() table below; a state added here needs a row there.
enum class NativeAppState { Unknown, Launching, Running, Hidden, Closing, Closed, Failed, Crashed };

// Reports a transition with both its ends, so a listener need not remember the earlier state. It
// has its own write_json() and describe_json() in place of a field table, and both must list the
// same keys.
struct NativeAppStateChanged {
    std::string app_id;
    // Unsigned and 32 bits wide, so a counter stored here goes from 4294967295 back to 0. The same
    // type is used in NativeOperationFailed.
    std::uint32_t sequence = 0;
    NativeAppState app_state = NativeAppState::Unknown;
    NativeAppState app_state_previous = NativeAppState::Unknown;
    // Written as a two-element array.
    std::array<std::string, 2> error;
};
Json write_json(const NativeAppStateChanged& data);
constexpr std::string_view json_type_name(json::Tag<NativeAppStateChanged>) { return "NativeAppStateChanged"; }
json::NamedDefinition describe_json(json::Tag<NativeAppStateChanged>, json::TypeCollection& types);

// Unknown is last here, so its number is not 0. A zero-initialized value would read as
// LaunchNativeApp, which is why the member in NativeOperationFailed names its default explicitly.
enum class NativeOperationType {
    LaunchNativeApp,
    ShowNativeWindow,
    HideNativeWindow,
    FocusNativeWindow,
    SetNativeWindowBounds,
    CloseNativeWindow,
    ShowNativeApp,
    HideNativeApp,
    CloseNativeApp,
    AttachNativeWindow,
    Unknown,
};

// Keys as the field names (snake_case), unlike its neighbours.
struct NativeOperationFailed {
    std::string app_id;
    std::uint32_t sequence = 0;
    std::string window_id;
    std::string front_window_id;
    NativeOperationType operation_type = NativeOperationType::Unknown;
    std::string error_code;
    std::string error_message;
};

// ---- field tables ------------------------------------------------------------------------

constexpr auto json_record(bc::json::Tag<EventOpenNewTabData>) {
    using namespace bc::json;
    using T = EventOpenNewTabData;
    return record<T>("EventOpenNewTabData", Unknown::Ignore, field("id_from", &T::id_from), field("url", &T::url),
                     field("open_now", &T::open_now), field("presentation", &T::presentation));
}
constexpr auto json_record(bc::json::Tag<EventOpenTabBrowserData>) {
    using namespace bc::json;
    using T = EventOpenTabBrowserData;
    return record<T>("EventOpenTabBrowserData", Unknown::Ignore, field("url", &T::url), field("open_now", &T::open_now),
                     field("context", &T::context));
}
// The keys are camelCase while the members are snake_case, so the table is the place that sets the
// spelling on the wire.
constexpr auto json_record(bc::json::Tag<EventContextCefTabsClosedData>) {
    using namespace bc::json;
    using T = EventContextCefTabsClosedData;
    return record<T>("EventContextCefTabsClosedData", Unknown::Ignore, field("contextId", &T::context_id),
                     field("closedTabs", &T::closed_tabs));
}
constexpr auto json_record(bc::json::Tag<EventEndLoadData>) {
    using namespace bc::json;
    using T = EventEndLoadData;
    return record<T>("EventEndLoadData", Unknown::Ignore, field("id", &T::id), field("url", &T::url),
                     field("status_code", &T::status_code), field("is_main_frame", &T::is_main_frame));
}
constexpr auto json_record(bc::json::Tag<EventErrorLoadingData>) {
    using namespace bc::json;
    using T = EventErrorLoadingData;
    return record<T>("EventErrorLoadingData", Unknown::Ignore, field("id", &T::id), field("error_text", &T::error_text),
                     field("failed_url", &T::failed_url), field("is_main_frame", &T::is_main_frame),
                     field("presentation", &T::presentation));
}
constexpr auto json_record(bc::json::Tag<EventBrowserLoadingData>) {
    using namespace bc::json;
    using T = EventBrowserLoadingData;
    return record<T>("EventBrowserLoadingData", Unknown::Ignore, field("id", &T::id), field("percent", &T::percent));
}
// The four flags are plain booleans and not optionals, so the message has no way to say that one
// of them is unknown.
constexpr auto json_record(bc::json::Tag<EventNavStateData>) {
    using namespace bc::json;
    using T = EventNavStateData;
    return record<T>("EventNavStateData", Unknown::Ignore, field("id", &T::id), field("is_loading", &T::is_loading),
                     field("can_back", &T::can_back), field("can_forward", &T::can_forward),
                     field("popup_open", &T::popup_open));
}
constexpr auto json_record(bc::json::Tag<EventAddressChangeData>) {
    using namespace bc::json;
    using T = EventAddressChangeData;
    return record<T>("EventAddressChangeData", Unknown::Ignore, field("id", &T::id), field("new_url", &T::new_url),
                     field("presentation", &T::presentation));
}
constexpr auto json_record(bc::json::Tag<EventBrowserTitleData>) {
    using namespace bc::json;
    using T = EventBrowserTitleData;
    return record<T>("EventBrowserTitleData", Unknown::Ignore, field("id", &T::id), field("title", &T::title));
}
constexpr auto json_record(bc::json::Tag<EventFaviconData>) {
    using namespace bc::json;
    using T = EventFaviconData;
    return record<T>("EventFaviconData", Unknown::Ignore, field("id", &T::id), field("favicon_path", &T::favicon_path));
}
// `error` is the field that separates the two uses of this event: null for a restart under way, a
// text when it could not be done.
constexpr auto json_record(bc::json::Tag<EventProfileBrowserRestartData>) {
    using namespace bc::json;
    using T = EventProfileBrowserRestartData;
    return record<T>("EventProfileBrowserRestartData", Unknown::Ignore, field("profile_id", &T::profile_id),
                     field("extensions", &T::extensions), field("error", &T::error));
}
constexpr auto json_record(bc::json::Tag<EventBrowserAudioState>) {
    using namespace bc::json;
    using T = EventBrowserAudioState;
    return record<T>("EventBrowserAudioState", Unknown::Ignore, field("id", &T::id),
                     field("context_id", &T::context_id), field("is_started", &T::is_started),
                     field("is_muted", &T::is_muted));
}
// `completed_at` is optional, so it goes out as null until the download has ended. `state` is
// written through the table that belongs to DownloadState and not through one in this header.
constexpr auto json_record(bc::json::Tag<EventDownloadStatus>) {
    using namespace bc::json;
    using T = EventDownloadStatus;
    return record<T>("EventDownloadStatus", Unknown::Ignore, field("id", &T::id), field("url", &T::url),
                     field("context", &T::context), field("file_name", &T::file_name),
                     field("full_path", &T::full_path), field("percent", &T::percent),
                     field("received_bytes", &T::received_bytes), field("total_bytes", &T::total_bytes),
                     field("download_speed", &T::download_speed), field("completed_at", &T::completed_at),
                     field("state", &T::state));
}
// An action added to the enumeration needs a row here as well, as the text cannot be derived from
// the enumerator.
constexpr auto json_enum(bc::json::Tag<TextSelectionAction>) {
    return bc::json::enumeration<TextSelectionAction>("TextSelectionAction", {{TextSelectionAction::AskAi, "askAi"}});
}
constexpr auto json_record(bc::json::Tag<EventTextSelectionActionData>) {
    using namespace bc::json;
    using T = EventTextSelectionActionData;
    return record<T>("EventTextSelectionActionData", Unknown::Ignore, field("tabId", &T::tab_id),
                     field("action", &T::action), field("text", &T::text));
}
constexpr auto json_record(bc::json::Tag<NativeAppWindowEventData>) {
    using namespace bc::json;
    using T = NativeAppWindowEventData;
    return record<T>("NativeAppWindowEventData", Unknown::Ignore, field("appId", &T::app_id),
                     field("windowId", &T::window_id), field("frontWindowId", &T::front_window_id),
                     field("eventId", &T::event_id), field("title", &T::title), field("pos", &T::pos));
}
// These texts keep the capital letter of the enumerators ("Running"), while the other enumerations
// in this header use a small first letter ("askAi", "launchNativeApp").
constexpr auto json_enum(bc::json::Tag<NativeAppState>) {
    using S = NativeAppState;
    return bc::json::enumeration<S>("NativeAppState", {{S::Unknown, "Unknown"},
                                                       {S::Launching, "Launching"},
                                                       {S::Running, "Running"},
                                                       {S::Hidden, "Hidden"},
                                                       {S::Closing, "Closing"},
                                                       {S::Closed, "Closed"},
                                                       {S::Failed, "Failed"},
                                                       {S::Crashed, "Crashed"}});
}
constexpr auto json_enum(bc::json::Tag<NativeOperationType>) {
    using O = NativeOperationType;
    return bc::json::enumeration<O>("NativeOperationType", {{O::LaunchNativeApp, "launchNativeApp"},
                                                            {O::ShowNativeWindow, "showNativeWindow"},
                                                            {O::HideNativeWindow, "hideNativeWindow"},
                                                            {O::FocusNativeWindow, "focusNativeWindow"},
                                                            {O::SetNativeWindowBounds, "setNativeWindowBounds"},
                                                            {O::CloseNativeWindow, "closeNativeWindow"},
                                                            {O::ShowNativeApp, "showNativeApp"},
                                                            {O::HideNativeApp, "hideNativeApp"},
                                                            {O::CloseNativeApp, "closeNativeApp"},
                                                            {O::AttachNativeWindow, "attachNativeWindow"},
                                                            {O::Unknown, "unknown"}});
}
// Uses "app_id" and "window_id" where NativeAppWindowEventData uses "appId" and "windowId", so a
// listener to both cannot share one reader for the common fields.
constexpr auto json_record(bc::json::Tag<NativeOperationFailed>) {
    using namespace bc::json;
    using T = NativeOperationFailed;
    return record<T>("NativeOperationFailed", Unknown::Ignore, field("app_id", &T::app_id),
                     field("sequence", &T::sequence), field("window_id", &T::window_id),
                     field("front_window_id", &T::front_window_id), field("operation_type", &T::operation_type),
                     field("error_code", &T::error_code), field("error_message", &T::error_message));
}

// ---- password records ---------------------------------------------------------------
// Their events carry the bare record (no envelope) to the window "passwords" only.

inline constexpr std::string_view passwords_window_label = "passwords";

// Equality compares all four members, so two entries for the same site and user name differ when
// the password or the note differs.
struct PasswordEntryData {
    std::string url;
    std::string username;
    std::string password;
    std::string note;
    friend bool operator==(const PasswordEntryData&, const PasswordEntryData&) = default;
};

// The engine's result codes 0 to 5 by name; other codes are Unknown.
enum class PasswordOperationStatus { Success, InvalidEntry, InvalidUrl, NoStores, PmNotInitialized, Unknown };
PasswordOperationStatus password_status_of(std::uint32_t code);
// "Success", "InvalidEntry", ...: the form log lines use.
std::string_view debug_name(PasswordOperationStatus status);

// Without an engine answer raw_status is all 32 bits set.
inline constexpr std::uint32_t no_engine_answer = 4294967295U;

// A default-built result describes an operation that got no answer: Unknown, all bits set and not
// accepted. The explicit Unknown matters, since the enumerator with number 0 is Success.
struct PasswordOperationResult {
    PasswordOperationStatus status = PasswordOperationStatus::Unknown;
    // Kept beside the named status because codes above 5 all become Unknown; the number still
    // tells them apart.
    std::uint32_t raw_status = no_engine_answer;
    bool accepted = false;
    friend bool operator==(const PasswordOperationResult&, const PasswordOperationResult&) = default;
};

// The order is the mapping here too, since import_reason_of() casts codes 0 to 10 directly. Unlike
// the operation status, Unknown is number 0, so a new reason goes at the end together with a
// higher limit in that function.
enum class PasswordImportFailureReasonData {
    Unknown,
    MissingPassword,
    MissingUrl,
    InvalidUrl,
    LongUrl,
    LongPassword,
    LongUsername,
    LongNote,
    LongConcatenatedNote,
    Conflict,
    Cancelled,
};
PasswordImportFailureReasonData import_reason_of(std::uint32_t code);

// Names the failed entry by address and user name and leaves the password out. `raw_reason` sits
// beside `reason` so that a code without a name is not lost.
struct PasswordImportFailureData {
    std::string url;
    std::string username;
    PasswordImportFailureReasonData reason = PasswordImportFailureReasonData::Unknown;
    std::uint32_t raw_reason = 0;
    friend bool operator==(const PasswordImportFailureData&, const PasswordImportFailureData&) = default;
};

// `imported` and `failed` are separate counts, and neither is computed from the length of
// `failures`. Equality compares the list in order, so the same failures in another order make two
// results unequal.
struct EventPasswordImportComplete {
    std::int32_t imported = 0;
    std::int32_t failed = 0;
    std::vector<PasswordImportFailureData> failures;
    friend bool operator==(const EventPasswordImportComplete&, const EventPasswordImportComplete&) = default;
};

constexpr auto json_record(bc::json::Tag<PasswordEntryData>) {
    using namespace bc::json;
    using T = PasswordEntryData;
    return record<T>("PasswordEntryData", Unknown::Ignore, field("url", &T::url), field("username", &T::username),
                     field("password", &T::password), field("note", &T::note));
}
// The texts differ from those of debug_name(): a message says "noStores" where a log line says
// "NoStores".
constexpr auto json_enum(bc::json::Tag<PasswordOperationStatus>) {
    using S = PasswordOperationStatus;
    return bc::json::enumeration<S>("PasswordOperationStatus", {{S::Success, "success"},
                                                                {S::InvalidEntry, "invalidEntry"},
                                                                {S::InvalidUrl, "invalidUrl"},
                                                                {S::NoStores, "noStores"},
                                                                {S::PmNotInitialized, "pmNotInitialized"},
                                                                {S::Unknown, "unknown"}});
}
constexpr auto json_record(bc::json::Tag<PasswordOperationResult>) {
    using namespace bc::json;
    using T = PasswordOperationResult;
    return record<T>("PasswordOperationResult", Unknown::Ignore, field("status", &T::status),
                     field("rawStatus", &T::raw_status), field("accepted", &T::accepted));
}
// One row for each of the eleven enumerators. A reason added to the enumeration needs its text
// here too.
constexpr auto json_enum(bc::json::Tag<PasswordImportFailureReasonData>) {
    using R = PasswordImportFailureReasonData;
    return bc::json::enumeration<R>("PasswordImportFailureReasonData",
                                    {{R::Unknown, "unknown"},
                                     {R::MissingPassword, "missingPassword"},
                                     {R::MissingUrl, "missingUrl"},
                                     {R::InvalidUrl, "invalidUrl"},
                                     {R::LongUrl, "longUrl"},
                                     {R::LongPassword, "longPassword"},
                                     {R::LongUsername, "longUsername"},
                                     {R::LongNote, "longNote"},
                                     {R::LongConcatenatedNote, "longConcatenatedNote"},
                                     {R::Conflict, "conflict"},
                                     {R::Cancelled, "cancelled"}});
}
// The key is "rawReason" for the member `raw_reason`, in the same style as "rawStatus" above.
constexpr auto json_record(bc::json::Tag<PasswordImportFailureData>) {
    using namespace bc::json;
    using T = PasswordImportFailureData;
    return record<T>("PasswordImportFailureData", Unknown::Ignore, field("url", &T::url),
                     field("username", &T::username), field("reason", &T::reason), field("rawReason", &T::raw_reason));
}
constexpr auto json_record(bc::json::Tag<EventPasswordImportComplete>) {
    using namespace bc::json;
    using T = EventPasswordImportComplete;
    return record<T>("EventPasswordImportComplete", Unknown::Ignore, field("imported", &T::imported),
                     field("failed", &T::failed), field("failures", &T::failures));
}

// ---- the event types ------------------------------------------------------------

#define BC_BROWSER_EVENT(Type, Name, Value)                  \
    struct Type {                                            \
        static constexpr std::string_view type_name = #Type; \
        static constexpr std::string_view event_name = Name; \
        Value value;                                         \
    }

// From here to DownloadStatus the values are JsonResult envelopes, so these events are built with
// ok_event().
BC_BROWSER_EVENT(CloseTabEvent, "close-tab-event", JsonResult<EventCloseTabData>);
BC_BROWSER_EVENT(SuspendTabEvent, "suspend-tab-event", JsonResult<EventSuspendTabData>);
BC_BROWSER_EVENT(ProfileBrowserRestartEvent, "profile-browser-restart-event",
                 JsonResult<EventProfileBrowserRestartData>);
BC_BROWSER_EVENT(ActivateTabEvent, "activate-tab-event", JsonResult<EventActivateTabData>);
BC_BROWSER_EVENT(TabInMemoryEvent, "tab-in-memory-event", JsonResult<EventTabInMemoryData>);
BC_BROWSER_EVENT(DownloadOnlyTabEvent, "download-only-tab-event", JsonResult<EventDownloadOnlyTabData>);
BC_BROWSER_EVENT(OpenNewTabEvent, "open-new-tab-event", JsonResult<EventOpenNewTabData>);
BC_BROWSER_EVENT(OpenTabBrowserEvent, "open-tab-browser-event", JsonResult<EventOpenTabBrowserData>);
BC_BROWSER_EVENT(ContextCefTabsClosedEvent, "context-cef-tabs-closed-event", JsonResult<EventContextCefTabsClosedData>);

BC_BROWSER_EVENT(EndLoadEvent, "end-load-event", JsonResult<EventEndLoadData>);
BC_BROWSER_EVENT(ErrorLoadingEvent, "error-loading-event", JsonResult<EventErrorLoadingData>);
BC_BROWSER_EVENT(BrowserLoadingEvent, "browser-loading-event", JsonResult<EventBrowserLoadingData>);
BC_BROWSER_EVENT(NavStateEvent, "nav-state-event", JsonResult<EventNavStateData>);
BC_BROWSER_EVENT(AddressChangeEvent, "address-change-event", JsonResult<EventAddressChangeData>);
BC_BROWSER_EVENT(BrowserTitleEvent, "browser-title-event", JsonResult<EventBrowserTitleData>);
BC_BROWSER_EVENT(FaviconEvent, "favicon-event", JsonResult<EventFaviconData>);
BC_BROWSER_EVENT(PopupHeaderEvent, "popup-header-event", JsonResult<EventPopupHeaderData>);
// Two events from here have no "Event" at the end of their name. They are the wrappers; the
// records they carry are EventBrowserAudioState and EventDownloadStatus.
BC_BROWSER_EVENT(BrowserAudioState, "browser-audio-state", JsonResult<EventBrowserAudioState>);
BC_BROWSER_EVENT(DownloadStatus, "download-status", JsonResult<EventDownloadStatus>);

// From here on the macro events carry bare values, so a listener finds no "status" or "data" key
// around them and ok_event() does not apply.
BC_BROWSER_EVENT(TextSelectionActionEvent, "text-selection-action-event", EventTextSelectionActionData);
BC_BROWSER_EVENT(ExternalProtocolEvent, "external-protocol-event", std::string);
// Why the desktop did not take a mail, telephone or application link, in
// words for a person.
BC_BROWSER_EVENT(ExternalProtocolFailedEvent, "external-protocol-failed-event", std::string);
BC_BROWSER_EVENT(NativeWindowAddedEvent, "native-window-added-event", NativeAppWindowEventData);
BC_BROWSER_EVENT(NativeWindowRemovedEvent, "native-window-removed-event", NativeAppWindowEventData);
BC_BROWSER_EVENT(NativeWindowUpdatedEvent, "native-window-updated-event", NativeAppWindowEventData);
BC_BROWSER_EVENT(NativeAppStateChangedEvent, "native-app-state-changed-event", NativeAppStateChanged);
BC_BROWSER_EVENT(NativeOperationFailedEvent, "native-operation-failed-event", NativeOperationFailed);

BC_BROWSER_EVENT(PasswordAddedEvent, "password-added-event", PasswordEntryData);
BC_BROWSER_EVENT(PasswordChangedEvent, "password-changed-event", PasswordEntryData);
BC_BROWSER_EVENT(PasswordRemovedEvent, "password-removed-event", PasswordEntryData);
BC_BROWSER_EVENT(PasswordImportCompleteEvent, "password-import-complete-event", EventPasswordImportComplete);
// The message is a JSON array of entries, not an object with a list inside.
BC_BROWSER_EVENT(PasswordImportConflictsEvent, "password-import-conflicts-event", std::vector<PasswordEntryData>);

#undef BC_BROWSER_EVENT

// Spelled out because the macro has no place for the additional `doc` constant. The other three
// members match what the macro would make, so it is sent in the same way as its neighbours.
struct FramePresentedEvent {
    static constexpr std::string_view type_name = "FramePresentedEvent";
    static constexpr std::string_view event_name = "frame-presented-event";
    // The documentation line the typed front-end declarations carry.
    static constexpr std::string_view doc = " Вкладка показала первый кадр после показа окна — её снова можно снимать.";
    JsonResult<EventFramePresentedData> value;
};

// The one event that is its record: {"tabId","open"}.
struct BrowserFileDialogEvent {
    static constexpr std::string_view type_name = "BrowserFileDialogEvent";
    static constexpr std::string_view event_name = "browser-file-dialog-event";
    std::string tab_id;
    bool open = false;
};
constexpr std::string_view json_type_name(json::Tag<BrowserFileDialogEvent>) { return "BrowserFileDialogEvent"; }
json::NamedDefinition describe_json(json::Tag<BrowserFileDialogEvent>, json::TypeCollection& types);

// Asks for the two name constants and nothing about the value. A plain record lacks them, so the
// event templates below do not compete with the writers for records.
template <class E>
concept BrowserEvent = requires {
    { E::event_name } -> std::convertible_to<std::string_view>;
    { E::type_name } -> std::convertible_to<std::string_view>;
};

// An event in its envelope's "ok" form: ok_event<CloseTabEvent>(EventCloseTabData{id}).
template <BrowserEvent E, class Data>
E ok_event(const Data& data) {
    return E{JsonResult<Data>::ok(data)};
}
// Chosen for a temporary or a moved record, which is then moved into the envelope. For an lvalue,
// Data is deduced as a reference, the constraint fails and the copying overload above is used, so
// the caller's record is left intact.
template <BrowserEvent E, class Data>
requires(!std::is_reference_v<Data>) E ok_event(Data&& data) { return E{JsonResult<Data>::ok(std::move(data))}; }

// The wrapped value's JSON (the record itself for BrowserFileDialogEvent).
template <BrowserEvent E>
Json write_json(const E& event) {
    // Decided at compile time: only the branch that fits the event is instantiated, so
    // BrowserFileDialogEvent compiles without a `value`.
    if constexpr (requires { event.value; }) {
        return bc::json::write(event.value);
    } else {
        // These keys are repeated in describe_json() for this event.
        return Json{{"tabId", event.tab_id}, {"open", event.open}};
    }
}

// Sending through `app`. Any thread; "APP_HANDLE is not set" without one.
Result<void> emit_named(const Application& app, std::string_view event_name, const Json& payload);
Result<void> emit_named_to(const Application& app, std::string_view label, std::string_view event_name,
                           const Json& payload);

template <BrowserEvent E>
Result<void> emit(const Application& app, const E& event) {
    // The JSON is built before emit_named() looks at the application, so a call without one still
    // costs the conversion.
    return emit_named(app, E::event_name, write_json(event));
}
// An event built for the send: its envelope's payload moves into the message.
template <BrowserEvent E>
requires(!std::is_reference_v<E>) Result<void> emit(const Application& app, E&& event) {
    // Tests whether types::json_result has a writer that accepts this value as an rvalue. The test
    // is also false for an event with no `value` member, so BrowserFileDialogEvent takes the other
    // branch.
    if constexpr (requires { types::json_result::write_json(std::move(event.value)); }) {
        return emit_named(app, E::event_name, types::json_result::write_json(std::move(event.value)));
    } else {
        // as_const makes this the ordinary writer that reads the event, for values with nothing to
        // move out.
        return emit_named(app, E::event_name, write_json(std::as_const(event)));
    }
}
// There is no overload for temporaries here: they bind to the const reference and are written
// without being moved from.
template <BrowserEvent E>
Result<void> emit_to(const Application& app, std::string_view label, const E& event) {
    return emit_named_to(app, label, E::event_name, write_json(event));
}

// ---- the tab core's shorthands -------------------------------------------------------

// "tab-in-memory-event", "close-tab-event", "suspend-tab-event",
// "frame-presented-event": {"id": tab id}.
Result<void> emit_tab_in_memory(const Application& app, std::string_view id);
Result<void> emit_close_tab(const Application& app, std::string_view id);
Result<void> emit_suspend_tab(const Application& app, std::string_view id);
// "profile-browser-restart-event": {"profile_id": id, "extensions": bool, "error": text or null}.
Result<void> emit_profile_browser_restart(const Application& app, std::string_view profile_id, bool extensions,
                                          std::optional<std::string> error = std::nullopt);
Result<void> emit_frame_presented(const Application& app, std::string_view id);
// Takes the finished record by const reference, so the caller can keep one, change a flag and send
// it again.
Result<void> emit_nav_state(const Application& app, const EventNavStateData& data);
// `presentation` is a BrowserUrlPresentation's JSON or null.
Result<void> emit_address_change(const Application& app, std::string_view id, std::string_view new_url,
                                 Json presentation);
Result<void> emit_context_cef_tabs_closed(const Application& app, std::string_view context_id,
                                          const std::vector<types::browser_tab_close::CloseBrowserTabResult>& tabs);

// {"status":"ok","data": data}.
Json ok_envelope(Json data);

}  // namespace bc::plugins::browser::events
