#include "plugins/browser/events/events.hpp"

#include "platform/shell/app.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::events {
namespace {

Result<void> emit_record(std::string_view type_name, Json payload) {
    const auto app = platform::shell::global_app_handle();
    if (!app) return std::unexpected(Failure("APP_HANDLE is not set"));
    return app->emit_type(type_name, payload);
}

Json id_data(std::string_view id) { return Json{{"id", std::string(id)}}; }

}  // namespace

Json ok_envelope(Json data) { return Json{{"status", "ok"}, {"data", std::move(data)}}; }

Result<void> emit_tab_in_memory(std::string_view id) { return emit_record("TabInMemoryEvent", ok_envelope(id_data(id))); }
Result<void> emit_close_tab(std::string_view id) { return emit_record("CloseTabEvent", ok_envelope(id_data(id))); }
Result<void> emit_suspend_tab(std::string_view id) { return emit_record("SuspendTabEvent", ok_envelope(id_data(id))); }
Result<void> emit_frame_presented(std::string_view id) {
    return emit_record("FramePresentedEvent", ok_envelope(id_data(id)));
}

Result<void> emit_nav_state(const EventNavStateData& data) {
    return emit_record("NavStateEvent", ok_envelope(Json{{"id", data.id},
                                                         {"is_loading", data.is_loading},
                                                         {"can_back", data.can_back},
                                                         {"can_forward", data.can_forward},
                                                         {"popup_open", data.popup_open}}));
}

Result<void> emit_address_change(std::string_view id, std::string_view new_url, Json presentation) {
    return emit_record("AddressChangeEvent",
                       ok_envelope(Json{{"id", std::string(id)},
                                        {"new_url", std::string(new_url)},
                                        {"presentation", std::move(presentation)}}));
}

Result<void> emit_context_cef_tabs_closed(std::string_view context_id,
                                          const std::vector<types::browser_tab_close::CloseBrowserTabResult>& tabs) {
    return emit_record("ContextCefTabsClosedEvent",
                       ok_envelope(Json{{"contextId", std::string(context_id)}, {"closedTabs", json::write(tabs)}}));
}

}  // namespace bc::plugins::browser::events
