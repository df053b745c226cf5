#include "plugins/browser/url_presentation.hpp"

namespace bc::plugins::browser::url_presentation {

// The presentation record is not built yet: events carry null.
Json presentation_json(std::string_view url) {
    (void)url;
    return nullptr;
}

}  // namespace bc::plugins::browser::url_presentation
