#pragma once

// The page scripts a tab may be given when it is created, and the one source
// that is installed in every new document of such a tab. Pure values and
// functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_record.hpp"

namespace bc::plugins::browser::scripts::catalog {

enum class TabScript {
    ScrollProbe,    // reports the page's scroll position
    TelegramProbe,  // the messenger page bridge
};

// "scrollProbe" and "telegramProbe".
constexpr auto json_enum(bc::json::Tag<TabScript>) {
    return bc::json::enumeration<TabScript>("TabScript", {{TabScript::ScrollProbe, "scrollProbe"},
                                                          {TabScript::TelegramProbe, "telegramProbe"}});
}

// What a script is granted: its source, the one page-bridge channel it may
// send on, and whether its messages must come from the main frame.
struct CatalogEntry {
    TabScript script;
    std::string_view source;
    std::string_view channel;
    bool main_frame_only = true;
};

inline constexpr std::string_view scroll_channel = "scroll.position";
inline constexpr std::string_view telegram_channel = "telegram";

const CatalogEntry& entry(TabScript script);

// The script whose channel is `channel` first in `scripts`, if any.
std::optional<CatalogEntry> channel_spec(const std::vector<TabScript>& scripts, std::string_view channel);

// The prologue (the tab id as a JSON literal, the frozen page bridge), then
// each script in list order inside a main-frame-only block.
std::string combined_source(std::string_view tab_id, const std::vector<TabScript>& scripts);

namespace testing {
// Script text put into every new document's source after the page bridge and
// before the catalogue's scripts, for tests that change what the page offers
// them (an engine without animation frames); empty, the default, adds
// nothing. Any thread.
void set_preamble(std::string text);
}  // namespace testing

}  // namespace bc::plugins::browser::scripts::catalog
