#pragma once

// The display form of a page URL for the front end: its origin fit for
// security decisions and the rest of the URL, encoded and readable.

#include <string_view>

#include "util/json.hpp"

namespace bc::plugins::browser::url_presentation {

// UI thread. The BrowserUrlPresentation of `url` as JSON, or null.
Json presentation_json(std::string_view url);

}  // namespace bc::plugins::browser::url_presentation
