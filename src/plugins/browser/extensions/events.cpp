#include "plugins/browser/extensions/events.hpp"

#include "plugins/browser/events/events.hpp"

namespace bc::plugins::browser::extensions::events {

Json write_json(const EventExtensionEnabledData& data) { return Json{{"extension", types::write_json(data.extension)}}; }
Json write_json(const EventExtensionDisabledData& data) {
    return Json{{"extension", types::write_json(data.extension)}};
}
Json write_json(const EventExtensionUninstalledData& data) {
    return Json{{"extension", types::write_json(data.extension)}};
}
Json write_json(const EventExtensionInstalledData& data) {
    return Json{{"extension", types::write_json(data.extension)}, {"is_update", data.is_update}};
}
Json write_json(const EventExtensionPopupClosedData& data) {
    return Json{{"tab_id", data.tab_id}, {"ext_id", data.ext_id}};
}
Json write_json(const EventExtensionActionUpdatedData& data) {
    return Json{{"tab_id", data.tab_id}, {"ext_id", data.ext_id}};
}

Result<void> emit_payload(std::string_view event_name, const Json& payload) {
    return browser::events::emit_named(event_name, payload);
}

}  // namespace bc::plugins::browser::extensions::events
