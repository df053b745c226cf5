#pragma once

// A pop-up as a surface of its own: streamed like its tab under a tab id of
// its own ("<tab id>/popup/<browser id>"), drawn by the front end over the
// tab where its page asked. "tab-popup-event" tells every web view when a
// tab's pop-up opens, moves, is retitled or goes.
//
// Any thread; the registry's lock is taken for map work only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cef/objects.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::popups::surface {

// A pop-up's title is cut to this many bytes (at a character boundary).
inline constexpr std::size_t max_title_bytes = 1024;

std::string surface_id(std::string_view tab_id, std::int32_t popup_id);

struct SurfaceName {
    std::string tab_id;
    std::int32_t popup_id = 0;
};
// The parts of a surface id; nothing for any other text (a tab's own id).
std::optional<SurfaceName> read_surface_id(std::string_view id);

struct OpenSurface {
    std::string tab_id;
    platform::cef::RefPtr<platform::cef::Browser> browser;
    // Where it lies over its tab, in the tab's pixels.
    platform::cef::Rect placed;
};
// The pop-up behind a surface id while it is open (not closing, its browser live).
std::optional<OpenSurface> open_surface(std::string_view id);
// The browser behind a surface id whatever its state (for a stream's last words).
platform::cef::RefPtr<platform::cef::Browser> surface_browser(std::string_view id);

struct TabPopupData {
    // The tab the pop-up belongs to, and its own surface id.
    std::string id;
    std::string popup;
    bool open = false;
    std::string title;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

constexpr auto json_record(json::Tag<TabPopupData>) {
    using namespace bc::json;
    using R = TabPopupData;
    return record<R>("TabPopupData", Unknown::Ignore, field("id", &R::id), field("popup", &R::popup),
                     field("open", &R::open), field("title", &R::title), field("x", &R::x), field("y", &R::y),
                     field("width", &R::width), field("height", &R::height));
}

// "tab-popup-event", in the browser events' envelope {"status":"ok","data":...}.
struct TabPopupEvent {
    TabPopupData data;
};
Json write_json(const TabPopupEvent& event);
constexpr std::string_view json_type_name(json::Tag<TabPopupEvent>) { return "TabPopupEvent"; }
json::NamedDefinition describe_json(json::Tag<TabPopupEvent>, json::TypeCollection& types);

// Sends the pop-up's state as its registry entry holds it (gone: open false)
// to the application of the tab registry the tab core's answers were
// installed over; nothing while it is unset or gone.
void emit_state(std::string_view tab_id, std::int32_t popup_id);

}  // namespace bc::plugins::browser::popups::surface
