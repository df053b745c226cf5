#pragma once

// Favicons of tabs and pop-up headers: the icons a page names, fetched in
// order until one is stored. UI thread.

#include <string>
#include <vector>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::favicon {

// Where an icon goes: the tab's own "favicon-event", or, for a pop-up, its
// parent tab's pop-up header.
struct FaviconTarget {
    std::string tab_id;
    bool popup_header = false;
    friend bool operator==(const FaviconTarget&, const FaviconTarget&) = default;
};

// Starts on the first of `icon_urls` (in the page's order, none empty). The
// fetching and the favicon cache come with the page-services work; until
// then nothing is fetched and no event is sent.
void download_next(const platform::cef::RefPtr<platform::cef::Browser>& browser, FaviconTarget target,
                   std::vector<std::string> icon_urls);

}  // namespace bc::plugins::browser::favicon
