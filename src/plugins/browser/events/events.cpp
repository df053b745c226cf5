/*
 * Writes by hand the JSON of records that have no field table, converts engine numbers into the
 * events' own values, and performs the sends. A typical shorthand copies its views into an owned
 * record, puts it in the "ok" envelope with ok_event() and passes it to emit(), which ends in
 * emit_named(). emit_named() and emit_named_to() are where the application is checked and called.
 * The address change takes a shorter path, because its presentation arrives as finished JSON. No
 * state is kept between calls, and a failure travels back as the returned Result.
 */
#include "plugins/browser/events/events.hpp"

namespace bc::plugins::browser::events {

namespace {

// Subtracted in completed_at() to move the zero point from 1601 to 1970. It is 11644473600 seconds
// in microseconds, so it must be applied before the division to milliseconds.
constexpr std::int64_t k_unix_epoch_in_windows_us = 11644473600000000;

}  // namespace

EventPopupHeaderData EventPopupHeaderData::make(std::string parent_id, bool active, std::optional<std::string> url,
                                                std::optional<std::string> title,
                                                std::optional<std::string> favicon_path) {
    EventPopupHeaderData data;
    data.m_parent_id = std::move(parent_id);
    data.m_active = active;
    // Formatted while `url` still holds its text. After the move on the next line the optional
    // would still test as set, but its string would be moved from.
    if (url) data.m_presentation = url_presentation::format_url(*url);
    data.m_url = std::move(url);
    data.m_title = std::move(title);
    data.m_favicon_path = std::move(favicon_path);
    return data;
}

// The schema counterpart of write_json() for the same record. The two key lists are kept equal by
// hand, and the optional types here stand for the nulls written there.
json::NamedDefinition describe_json(json::Tag<EventPopupHeaderData>, json::TypeCollection& types) {
    using Text = std::optional<std::string>;
    return json::record_of({json::field_of<std::string>("parent_id", types), json::field_of<bool>("active", types),
                            json::field_of<Text>("url", types), json::field_of<Text>("title", types),
                            json::field_of<Text>("favicon_path", types),
                            json::field_of<std::optional<BrowserUrlPresentation>>("presentation", types)});
}

// Describes the object built by the header's generic event writer in its branch for an event
// without `value`, so a key changed there has to change here too.
json::NamedDefinition describe_json(json::Tag<BrowserFileDialogEvent>, json::TypeCollection& types) {
    return json::record_of({json::field_of<std::string>("tabId", types), json::field_of<bool>("open", types)});
}

json::NamedDefinition describe_json(json::Tag<NativeAppStateChanged>, json::TypeCollection& types) {
    // Two items describe the pair of texts in `error`. write_json() also names elements 0 and 1
    // one by one, so a change of the array's size touches both functions.
    json::TypeDesc error;
    error.items.push_back(json::string_reference(types));
    error.items.push_back(json::string_reference(types));
    return json::record_of({json::field_of<std::string>("appId", types),
                            json::field_of<std::uint32_t>("sequence", types),
                            json::field_of<NativeAppState>("appState", types),
                            json::field_of<NativeAppState>("appStatePrevious", types),
                            {"error", std::move(error)}});
}

Json write_json(const EventPopupHeaderData& data) {
    // An empty optional becomes JSON null and the key stays in the object. An optional that holds
    // an empty string is still written as a text.
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"parent_id", data.parent_id()},
                {"active", data.active()},
                {"url", text_or_null(data.url())},
                {"title", text_or_null(data.title())},
                {"favicon_path", text_or_null(data.favicon_path())},
                {"presentation", bc::json::write(data.presentation())}};
}

Json write_json(const NativeAppStateChanged& data) {
    return Json{{"appId", data.app_id},
                {"sequence", data.sequence},
                {"appState", bc::json::write(data.app_state)},
                {"appStatePrevious", bc::json::write(data.app_state_previous)},
                {"error", Json::array({data.error[0], data.error[1]})}};
}

std::optional<std::int64_t> completed_at(downloads::meta::DownloadState state, std::int64_t end_time_us) {
    using downloads::meta::DownloadState;
    if (state != DownloadState::Finished && state != DownloadState::Error) return std::nullopt;
    // Without this check an end time of 0 would come out as -11644473600000, a moment in 1601.
    if (end_time_us == 0) return std::nullopt;
    // For example, 11644473601500000 leaves 1500000 microseconds after the subtraction and gives
    // 1500 milliseconds.
    return (end_time_us - k_unix_epoch_in_windows_us) / 1000;
}

Result<void> emit_named(const Application& app, std::string_view event_name, const Json& payload) {
    // The payload has already been built by the time this is found out. It is dropped, not queued
    // for a later application.
    if (!app) return std::unexpected(Failure("APP_HANDLE is not set"));
    return app->emit(event_name, payload);
}

Result<void> emit_named_to(const Application& app, std::string_view label, std::string_view event_name,
                           const Json& payload) {
    if (!app) return std::unexpected(Failure("APP_HANDLE is not set"));
    return app->emit_to(label, event_name, payload);
}

Json ok_envelope(Json data) { return Json{{"status", "ok"}, {"data", std::move(data)}}; }

Result<void> emit_tab_in_memory(const Application& app, std::string_view id) {
    return emit(app, ok_event<TabInMemoryEvent>(EventTabInMemoryData{std::string(id)}));
}
Result<void> emit_close_tab(const Application& app, std::string_view id) {
    return emit(app, ok_event<CloseTabEvent>(EventCloseTabData{std::string(id)}));
}
Result<void> emit_suspend_tab(const Application& app, std::string_view id) {
    return emit(app, ok_event<SuspendTabEvent>(EventSuspendTabData{std::string(id)}));
}

Result<void> emit_profile_browser_restart(const Application& app, std::string_view profile_id, bool extensions,
                                          std::optional<std::string> error) {
    return emit(app, ok_event<ProfileBrowserRestartEvent>(
                         EventProfileBrowserRestartData{std::string(profile_id), extensions, std::move(error)}));
}
Result<void> emit_frame_presented(const Application& app, std::string_view id) {
    return emit(app, ok_event<FramePresentedEvent>(EventFramePresentedData{std::string(id)}));
}

Result<void> emit_nav_state(const Application& app, const EventNavStateData& data) {
    return emit(app, ok_event<NavStateEvent>(data));
}

// Repeats the EventAddressChangeData record by hand, so the three keys have to match that type's
// field table and ok_envelope() has to match what JsonResult writes. The event name is still taken
// from the event type.
Result<void> emit_address_change(const Application& app, std::string_view id, std::string_view new_url,
                                 Json presentation) {
    // The caller's presentation is already JSON; the record's field order is
    // kept by writing it the same way.
    return emit_named(app, AddressChangeEvent::event_name,
                      ok_envelope(Json{{"id", std::string(id)},
                                       {"new_url", std::string(new_url)},
                                       {"presentation", std::move(presentation)}}));
}

// The list is copied into the record, so the caller keeps its own. An empty list is sent like any
// other.
Result<void> emit_context_cef_tabs_closed(const Application& app, std::string_view context_id,
                                          const std::vector<types::browser_tab_close::CloseBrowserTabResult>& tabs) {
    return emit(app, ok_event<ContextCefTabsClosedEvent>(EventContextCefTabsClosedData{std::string(context_id), tabs}));
}

PasswordOperationStatus password_status_of(std::uint32_t code) {
    // The range is checked before the cast, so the result is a named enumerator: 3 gives NoStores,
    // while 5 and 9 both give Unknown.
    return code <= 5 ? static_cast<PasswordOperationStatus>(code) : PasswordOperationStatus::Unknown;
}

std::string_view debug_name(PasswordOperationStatus status) {
    static constexpr std::array<std::string_view, 6> names = {"Success",  "InvalidEntry",     "InvalidUrl",
                                                              "NoStores", "PmNotInitialized", "Unknown"};
    // Indexed by the enumerator's number, so the names must stay in the order of the enumeration.
    // Results of password_status_of() lie within 0 to 5 and fit the array.
    return names[static_cast<std::size_t>(status)];
}

PasswordImportFailureReasonData import_reason_of(std::uint32_t code) {
    // 9 gives Conflict and 10 gives Cancelled. Both 0 and anything above 10 give Unknown, so the
    // raw code is needed to tell those apart.
    return code <= 10 ? static_cast<PasswordImportFailureReasonData>(code) : PasswordImportFailureReasonData::Unknown;
}

}  // namespace bc::plugins::browser::events
