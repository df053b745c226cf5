#include "bindings/events.hpp"

#include <array>
#include <cctype>

namespace bc::bindings {
namespace {

constexpr std::array<std::string_view, 78> registered_event_types{
    "AudioEvent",
    "BatteryChangeEvent",
    "CanvasPendingCutChangedEvent",
    "LangChangeEvent",
    "NetworkChangeEvent",
    "SearchProgressEvent",
    "BrowserLoadingEvent",
    "BrowserTitleEvent",
    "OpenTabBrowserEvent",
    "OpenNewTabEvent",
    "ExternalProtocolEvent",
    "DownloadOnlyTabEvent",
    "BrowserFileDialogEvent",
    "CloseTabEvent",
    "ContextCefTabsClosedEvent",
    "ActivateTabEvent",
    "NavStateEvent",
    "AddressChangeEvent",
    "FaviconEvent",
    "PopupHeaderEvent",
    "ErrorLoadingEvent",
    "EndLoadEvent",
    "ScreenshotEvent",
    "DownloadStatus",
    "BrowserAudioState",
    "FoldWindowEvent",
    "UnfoldWindowEvent",
    "MainWindowFullscreenChangedEvent",
    "DiskChangeEvent",
    "SuspendTabEvent",
    "TabInMemoryEvent",
    "FramePresentedEvent",
    "TextSelectionActionEvent",
    "NotificationPublishedEvent",
    "NotificationRemovedEvent",
    "NotificationActivatedEvent",
    "AuthLoginFlowEvent",
    "AuthSessionChangedEvent",
    "CanvasAppUsageStatsInvalidatedEvent",
    "DbPoolChangesEvent",
    "DbPoolSnapshotEvent",
    "DbProjectionInvalidatedEvent",
    "NotificationUpdatedEvent",
    "NotificationsInvalidatedEvent",
    "TimeZoneChangeEvent",
    "PasswordAddedEvent",
    "PasswordChangedEvent",
    "PasswordRemovedEvent",
    "PasswordImportConflictsEvent",
    "PasswordImportCompleteEvent",
    "AppExitPrepareRequested",
    "AppExitConfirmRequested",
    "ExtensionInstalledEvent",
    "ExtensionUninstalledEvent",
    "ExtensionEnabledEvent",
    "ExtensionDisabledEvent",
    "ExtensionLoadErrorEvent",
    "ExtensionPopupClosedEvent",
    "ExtensionActionUpdatedEvent",
    "GlobalShortcutTriggeredEvent",
    "AgentOperationRequestEvent",
    "AgentOperationTimeoutEvent",
    "AgentToolProgressEvent",
    "NativeAppStateChangedEvent",
    "NativeWindowAddedEvent",
    "NativeWindowUpdatedEvent",
    "NativeWindowRemovedEvent",
    "NativeOperationFailedEvent",
    "WindowActivityChangedEvent",
    "TabStreamStateEvent",
    "SyncStatusEvent",
    "TabCursorEvent",
    "BrowserPermissionPromptEvent",
    "TabPopupEvent",
    "ProfileBrowserRestartEvent",
    "ExternalProtocolFailedEvent",
    "BrowserPasswordOfferEvent",
    "BrowserPasswordPickerEvent",
};

using enum PayloadShape;
using enum EventTarget;

constexpr std::array<BrowserEventBinding, 33> browser_event_bindings{{
    {"BrowserLoadingEvent", Envelope, "EventBrowserLoadingData", All},
    {"BrowserTitleEvent", Envelope, "EventBrowserTitleData", All},
    {"OpenTabBrowserEvent", Envelope, "EventOpenTabBrowserData", All},
    {"OpenNewTabEvent", Envelope, "EventOpenNewTabData", All},
    {"ExternalProtocolEvent", Text, "String", All},
    {"DownloadOnlyTabEvent", Envelope, "EventDownloadOnlyTabData", All},
    {"BrowserFileDialogEvent", Record, "BrowserFileDialogEvent", All},
    {"CloseTabEvent", Envelope, "EventCloseTabData", All},
    {"ContextCefTabsClosedEvent", Envelope, "EventContextCefTabsClosedData", All},
    {"ActivateTabEvent", Envelope, "EventActivateTabData", All},
    {"NavStateEvent", Envelope, "EventNavStateData", All},
    {"AddressChangeEvent", Envelope, "EventAddressChangeData", All},
    {"FaviconEvent", Envelope, "EventFaviconData", All},
    {"PopupHeaderEvent", Envelope, "EventPopupHeaderData", All},
    {"ErrorLoadingEvent", Envelope, "EventErrorLoadingData", All},
    {"EndLoadEvent", Envelope, "EventEndLoadData", All},
    {"DownloadStatus", Envelope, "EventDownloadStatus", All},
    {"BrowserAudioState", Envelope, "EventBrowserAudioState", All},
    {"SuspendTabEvent", Envelope, "EventSuspendTabData", All},
    {"TabInMemoryEvent", Envelope, "EventTabInMemoryData", All},
    {"FramePresentedEvent", Envelope, "EventFramePresentedData", All},
    {"TextSelectionActionEvent", Record, "EventTextSelectionActionData", Main},
    {"PasswordAddedEvent", Record, "PasswordEntryData", Passwords},
    {"PasswordChangedEvent", Record, "PasswordEntryData", Passwords},
    {"PasswordRemovedEvent", Record, "PasswordEntryData", Passwords},
    {"PasswordImportConflictsEvent", List, "PasswordEntryData", Passwords},
    {"PasswordImportCompleteEvent", Record, "EventPasswordImportComplete", Passwords},
    {"NativeAppStateChangedEvent", Record, "NativeAppStateChanged", None},
    {"NativeWindowAddedEvent", Record, "NativeAppWindowEventData", None},
    {"NativeWindowUpdatedEvent", Record, "NativeAppWindowEventData", None},
    {"NativeWindowRemovedEvent", Record, "NativeAppWindowEventData", None},
    {"NativeOperationFailedEvent", Record, "NativeOperationFailed", None},
    {"ProfileBrowserRestartEvent", Envelope, "EventProfileBrowserRestartData", All},
}};

// The other events whose payload has a name of its own.
constexpr std::array<EventPayloadBinding, 20> other_event_payloads{{
    {"AudioEvent", Envelope, "AudioState"},
    {"BatteryChangeEvent", Envelope, "EnergySource"},
    {"LangChangeEvent", Fallible, "KeyboardLayout"},
    {"NetworkChangeEvent", Fallible, "Network"},
    {"DiskChangeEvent", Envelope, "DiskList"},
    {"NotificationRemovedEvent", List, "String"},
    {"NotificationUpdatedEvent", Record, "NotificationEnvelope"},
    {"DbPoolChangesEvent", Record, "DbPoolChangesPayload"},
    {"DbPoolSnapshotEvent", Record, "DbPoolSnapshotPayload"},
    {"DbProjectionInvalidatedEvent", Record, "DbProjectionInvalidatedPayload"},
    {"TimeZoneChangeEvent", Record, "TimeZoneChangePayload"},
    {"ExtensionInstalledEvent", Envelope, "EventExtensionInstalledData"},
    {"ExtensionUninstalledEvent", Envelope, "EventExtensionUninstalledData"},
    {"ExtensionEnabledEvent", Envelope, "EventExtensionEnabledData"},
    {"ExtensionDisabledEvent", Envelope, "EventExtensionDisabledData"},
    {"ExtensionLoadErrorEvent", Envelope, "ExtensionLoadFailure"},
    {"ExtensionPopupClosedEvent", Envelope, "EventExtensionPopupClosedData"},
    {"ExtensionActionUpdatedEvent", Envelope, "EventExtensionActionUpdatedData"},
    {"WindowActivityChangedEvent", Record, "WindowActivityData"},
    {"ExternalProtocolFailedEvent", Text, "String"},
}};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string kebab_case(std::string_view name) {
    // A word starts at an upper-case letter that follows a lower-case letter
    // or digit, or that ends a run of capitals before a lower-case letter
    // ("HTTPServer" -> "http-server").
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_' || c == '-' || c == ' ') {
            if (!out.empty() && out.back() != '-') out.push_back('-');
            continue;
        }
        if (is_upper(c) && i > 0) {
            const char prev = name[i - 1];
            const bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
            if (is_lower_or_digit(prev) || (is_upper(prev) && next_lower)) {
                if (!out.empty() && out.back() != '-') out.push_back('-');
            }
        }
        out.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::span<const std::string_view> event_types() { return registered_event_types; }

std::span<const BrowserEventBinding> browser_events() { return browser_event_bindings; }

const BrowserEventBinding* browser_event(std::string_view type_name) {
    for (const auto& row : browser_event_bindings) {
        if (row.type_name == type_name) return &row;
    }
    return nullptr;
}

std::optional<EventPayloadBinding> event_payload(std::string_view type_name) {
    if (const BrowserEventBinding* row = browser_event(type_name)) {
        if (row->record == type_name) return std::nullopt;
        return EventPayloadBinding{row->type_name, row->shape, row->record};
    }
    for (const auto& row : other_event_payloads) {
        if (row.type_name == type_name) return row;
    }
    return std::nullopt;
}

Result<void> EventRegistryBuilder::register_event(std::string_view type_name) {
    std::string name = kebab_case(type_name);
    for (const auto& e : m_entries) {
        if (e.event_name == name) {
            return fail("Another event with name {} is already registered!", name);
        }
    }
    m_entries.push_back(EventEntry{std::string(type_name), std::move(name)});
    return {};
}

Result<EventRegistryBuilder> build_event_registry() { return build_event_registry(event_types()); }

Result<EventRegistryBuilder> build_event_registry(std::span<const std::string_view> types) {
    EventRegistryBuilder builder;
    for (auto type : types) {
        BC_TRY(builder.register_event(type));
    }
    return builder;
}

}  // namespace bc::bindings
