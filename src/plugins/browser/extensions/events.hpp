/*
 * Pairs each extension event's data record with its name on the wire and sends it through one
 * template. emit() takes an event type's static event_name, wraps its data in the success envelope
 * with write_event() and passes both to emit_payload(). The data records are plain structs with a
 * JSON writer and a description; two macros stamp out the declarations and event types that would
 * otherwise be repeated.
 */
#pragma once

// The seven extension events: the ok side of the result envelope around a
// data record (snake_case keys), sent to every window. Any thread; nothing is
// sent while the application handle is unset, and a failed send is a value
// the senders drop.

#include <string>
#include <string_view>

#include "plugins/browser/events/application.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::extensions::events {

struct EventExtensionEnabledData {
    types::ExtensionInfo extension;
};
struct EventExtensionDisabledData {
    types::ExtensionInfo extension;
};
// Carries the whole record, not just the id, so a receiver can still show an extension that is
// gone from the listing.
struct EventExtensionUninstalledData {
    types::ExtensionInfo extension;
};
struct EventExtensionInstalledData {
    types::ExtensionInfo extension;
    // False unless the sender sets it, so a plain installation needs no mention of it.
    bool is_update = false;
};
// Names the tab and the extension by id alone; a receiver that needs more has to look the
// extension up.
struct EventExtensionPopupClosedData {
    std::string tab_id;
    std::string ext_id;
};
struct EventExtensionActionUpdatedData {
    std::string tab_id;
    std::string ext_id;
};

Json write_json(const EventExtensionEnabledData& data);
Json write_json(const EventExtensionDisabledData& data);
Json write_json(const EventExtensionUninstalledData& data);
Json write_json(const EventExtensionInstalledData& data);
Json write_json(const EventExtensionPopupClosedData& data);
Json write_json(const EventExtensionActionUpdatedData& data);

// Their declared forms, as written above.
#define BC_EXTENSION_EVENT_DATA(Data)                                            \
    constexpr std::string_view json_type_name(json::Tag<Data>) { return #Data; } \
    json::NamedDefinition describe_json(json::Tag<Data>, json::TypeCollection& types);
// The struct's own name, turned into text by the macro, becomes its JSON type name, so renaming
// the struct renames the declared type. describe_json is just declared here and defined in the
// source file.
BC_EXTENSION_EVENT_DATA(EventExtensionEnabledData)
BC_EXTENSION_EVENT_DATA(EventExtensionDisabledData)
BC_EXTENSION_EVENT_DATA(EventExtensionUninstalledData)
BC_EXTENSION_EVENT_DATA(EventExtensionInstalledData)
BC_EXTENSION_EVENT_DATA(EventExtensionPopupClosedData)
BC_EXTENSION_EVENT_DATA(EventExtensionActionUpdatedData)
#undef BC_EXTENSION_EVENT_DATA

#define BC_EXTENSION_EVENT(Type, Name, Data)                 \
    struct Type {                                            \
        static constexpr std::string_view type_name = #Type; \
        static constexpr std::string_view event_name = Name; \
        Data data;                                           \
    }

BC_EXTENSION_EVENT(ExtensionEnabledEvent, "extension-enabled-event", EventExtensionEnabledData);
// The string is what windows listen for, while the type's name is kept apart as type_name;
// changing one doesn't change the other.
BC_EXTENSION_EVENT(ExtensionDisabledEvent, "extension-disabled-event", EventExtensionDisabledData);
BC_EXTENSION_EVENT(ExtensionInstalledEvent, "extension-installed-event", EventExtensionInstalledData);
// The data record comes from the types namespace. A load error also travels in the "ok" envelope:
// the status tells of the event, not of the extension.
BC_EXTENSION_EVENT(ExtensionLoadErrorEvent, "extension-load-error-event", types::ExtensionLoadFailure);
BC_EXTENSION_EVENT(ExtensionPopupClosedEvent, "extension-popup-closed-event", EventExtensionPopupClosedData);
BC_EXTENSION_EVENT(ExtensionUninstalledEvent, "extension-uninstalled-event", EventExtensionUninstalledData);
BC_EXTENSION_EVENT(ExtensionActionUpdatedEvent, "extension-action-updated-event", EventExtensionActionUpdatedData);

#undef BC_EXTENSION_EVENT

// {"status":"ok","data":<data>}.
template <class E>
Json write_event(const E& event) {
    using types::write_json;
    // The unqualified call picks the writer by the data's type: argument lookup finds those of
    // this namespace, and the using line adds those of `types`. A popup-closed event with tab "t1"
    // and extension "x" gives {"status":"ok","data":{"tab_id":"t1","ext_id":"x"}}.
    return Json{{"status", "ok"}, {"data", write_json(event.data)}};
}

// Through `app`, as the browser events (nothing without it).
Result<void> emit_payload(const browser::events::Application& app, std::string_view event_name, const Json& payload);

// Works for a type with a static event_name and a `data` member that has a write_json. The result
// is that of the send, for the caller to use or drop.
template <class E>
Result<void> emit(const browser::events::Application& app, const E& event) {
    return emit_payload(app, E::event_name, write_event(event));
}

}  // namespace bc::plugins::browser::extensions::events
