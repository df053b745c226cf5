/*
 * Writes the extension events' data records as JSON and describes the same shapes for the type
 * collection. Each write_json has a describe_json partner that must name the same keys, since
 * nothing here compares the two. Records of one shape share a description helper, and sending is
 * handed on to the browser events' emit_named.
 */
#include "plugins/browser/extensions/events.hpp"

#include "plugins/browser/events/events.hpp"

namespace bc::plugins::browser::extensions::events {

Json write_json(const EventExtensionEnabledData& data) {
    return Json{{"extension", types::write_json(data.extension)}};
}
Json write_json(const EventExtensionDisabledData& data) {
    return Json{{"extension", types::write_json(data.extension)}};
}
Json write_json(const EventExtensionUninstalledData& data) {
    return Json{{"extension", types::write_json(data.extension)}};
}
Json write_json(const EventExtensionInstalledData& data) {
    // The installed record is the one with a second key, so its description below adds that field
    // too.
    return Json{{"extension", types::write_json(data.extension)}, {"is_update", data.is_update}};
}
Json write_json(const EventExtensionPopupClosedData& data) {
    return Json{{"tab_id", data.tab_id}, {"ext_id", data.ext_id}};
}
Json write_json(const EventExtensionActionUpdatedData& data) {
    return Json{{"tab_id", data.tab_id}, {"ext_id", data.ext_id}};
}

namespace {

// The shape shared by the enabled, disabled and uninstalled records, and the start of the
// installed one. A key changed here must change in their write_json as well.
json::NamedDefinition extension_event_record(json::TypeCollection& types) {
    return json::record_of({json::field_of<types::ExtensionInfo>("extension", types)});
}

// The shape shared by the popup-closed and action-updated records: two strings, with no extension
// record.
json::NamedDefinition tab_extension_record(json::TypeCollection& types) {
    return json::record_of(
        {json::field_of<std::string>("tab_id", types), json::field_of<std::string>("ext_id", types)});
}

}  // namespace

json::NamedDefinition describe_json(json::Tag<EventExtensionEnabledData>, json::TypeCollection& types) {
    return extension_event_record(types);
}
json::NamedDefinition describe_json(json::Tag<EventExtensionDisabledData>, json::TypeCollection& types) {
    return extension_event_record(types);
}
json::NamedDefinition describe_json(json::Tag<EventExtensionUninstalledData>, json::TypeCollection& types) {
    return extension_event_record(types);
}
json::NamedDefinition describe_json(json::Tag<EventExtensionInstalledData>, json::TypeCollection& types) {
    // Starts from the common record and appends, so the fields come out as extension, then
    // is_update, the order write_json lists them in.
    json::NamedDefinition def = extension_event_record(types);
    def.fields.push_back(json::field_of<bool>("is_update", types));
    return def;
}
json::NamedDefinition describe_json(json::Tag<EventExtensionPopupClosedData>, json::TypeCollection& types) {
    return tab_extension_record(types);
}
json::NamedDefinition describe_json(json::Tag<EventExtensionActionUpdatedData>, json::TypeCollection& types) {
    return tab_extension_record(types);
}

// The one step that isn't a template: emit() in the header has already turned the event into JSON,
// so this source file alone needs the browser events' header.
Result<void> emit_payload(const browser::events::Application& app, std::string_view event_name, const Json& payload) {
    return browser::events::emit_named(app, event_name, payload);
}

}  // namespace bc::plugins::browser::extensions::events
