#pragma once

// The tab core's lookups that the extension subsystem needs, handed in by
// the tab core (which sits above this library) when its registry is made.
// Until then there are no tabs, and every lookup finds nothing. Any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::extensions::tabs {

struct TabLookups {
    // The tab's live browser (a new reference), or null.
    std::function<platform::cef::RefPtr<platform::cef::Browser>(std::string_view tab_id)> tab_browser;
    // The front-end id of the tab whose browser has this identifier.
    std::function<std::optional<std::string>(std::int32_t browser_id)> tab_id_by_cef;
    // The context id of the tab owning the browser; none without an owner or
    // without a context.
    std::function<std::optional<std::string>(const platform::cef::RefPtr<platform::cef::Browser>&)> browser_context;
};

void install(TabLookups lookups);

platform::cef::RefPtr<platform::cef::Browser> tab_browser(std::string_view tab_id);
std::optional<std::string> tab_id_by_cef(std::int32_t browser_id);
// tab_id_by_cef of the browser's identifier; none for a null browser.
std::optional<std::string> tab_id_of(const platform::cef::RefPtr<platform::cef::Browser>& browser);
std::optional<std::string> browser_context(const platform::cef::RefPtr<platform::cef::Browser>& browser);

}  // namespace bc::plugins::browser::extensions::tabs
