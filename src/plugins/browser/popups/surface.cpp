/*
 * Builds and parses pop-up surface ids, looks pop-ups up by them and sends each pop-up's state as
 * an event. A lookup parses the id before it takes the registry's lock, finds the entry by browser
 * id and then compares the parent tab, so a known number under another tab's id finds nothing.
 * What callers need is copied out under the lock, which leaves engine calls and event sending to
 * run after it is released.
 */
#include "plugins/browser/popups/surface.hpp"

#include <charconv>
#include <mutex>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/typed_event.hpp"
#include "plugins/browser/popups/state.hpp"
#include "plugins/browser/popups/tab_core.hpp"
#include "types/json_result.hpp"

namespace bc::plugins::browser::popups::surface {
namespace {

namespace cef = platform::cef;
using state::POPUPS;
// Shared by surface_id and read_surface_id, so what one writes the other can split.
constexpr std::string_view separator = "/popup/";

}  // namespace

std::string surface_id(std::string_view tab_id, std::int32_t popup_id) {
    return fmt::format("{}{}{}", tab_id, separator, popup_id);
}

std::optional<SurfaceName> read_surface_id(std::string_view id) {
    // The last separator counts, so a tab id may itself contain one: "a/popup/b/popup/7" splits
    // into tab "a/popup/b" and pop-up 7. An id that starts with its last separator has no tab part
    // and is refused.
    const auto at = id.rfind(separator);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view number = id.substr(at + separator.size());
    std::int32_t popup_id = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), popup_id);
    // from_chars stops at the first character that is no digit, so the end must be reached too:
    // "7x" fails there, "2147483648" fails as out of range, and "-3" parses but is refused for its
    // sign.
    if (ec != std::errc() || end != number.data() + number.size() || number.empty() || number.front() == '-') {
        return std::nullopt;
    }
    return SurfaceName{std::string(id.substr(0, at)), popup_id};
}

std::optional<OpenSurface> open_surface(std::string_view id) {
    const auto name = read_surface_id(id);
    if (!name) return std::nullopt;
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.popups.find(name->popup_id);
    if (it == registry.popups.end()) return std::nullopt;
    const auto& popup = it->second;
    // An entry exists before its window does, so a pop-up still being created does not count as
    // open.
    if (popup.parent_tab_id != name->tab_id || popup.closing || !popup.browser || !popup.window) return std::nullopt;
    return OpenSurface{popup.parent_tab_id, popup.browser, popup.placed};
}

cef::RefPtr<cef::Browser> surface_browser(std::string_view id) {
    const auto name = read_surface_id(id);
    if (!name) return nullptr;
    auto& registry = POPUPS();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.popups.find(name->popup_id);
    if (it == registry.popups.end() || it->second.parent_tab_id != name->tab_id) return nullptr;
    return it->second.browser;
}

namespace {
using PopupEnvelope = types::json_result::JsonResult<TabPopupData>;
}  // namespace

Json write_json(const TabPopupEvent& event) { return json::write(PopupEnvelope::ok(event.data)); }

json::NamedDefinition describe_json(json::Tag<TabPopupEvent>, json::TypeCollection& types) {
    return types::json_result::describe_envelope(json::describe<TabPopupData>(types), types,
                                                 types::json_result::Failing::Never);
}

void emit_state(std::string_view tab_id, std::int32_t popup_id) {
    const auto app = tab_core::application();
    if (!app) return;
    // Starts out as the event for a pop-up that is gone, with no title and a zero rectangle; only
    // a matching entry that has a window and is not closing overwrites it.
    TabPopupEvent event{{std::string(tab_id), surface_id(tab_id, popup_id), false, "", 0, 0, 0, 0}};
    {
        // This block ends the lock before emit_record runs.
        auto& registry = POPUPS();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.popups.find(popup_id);
        if (it != registry.popups.end() && it->second.parent_tab_id == tab_id && !it->second.closing &&
            it->second.window) {
            const auto& popup = it->second;
            event.data.open = true;
            event.data.title = popup.title;
            event.data.x = popup.placed.x;
            event.data.y = popup.placed.y;
            event.data.width = popup.placed.width;
            event.data.height = popup.placed.height;
        }
    }
    // A failed send is dropped, as the other pop-up events.
    (void)platform::shell::emit_record(*app, event);
}

}  // namespace bc::plugins::browser::popups::surface
