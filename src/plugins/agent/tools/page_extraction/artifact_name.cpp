/*
 * Trims a path's text until its end names something, then takes the last component or a fixed
 * fallback.
 */
#include "plugins/agent/tools/page_extraction/artifact_name.hpp"

#include "util/text.hpp"

namespace bc::plugins::agent::tools::page_extraction {

std::string artifact_name(const std::filesystem::path& path) {
    std::string text = path.native();
    // "a/b/" and "a/b/." name b.
    while (true) {
        if (text.size() > 1 && text.ends_with('/')) {
            text.pop_back();
        } else if (text.ends_with("/.") || text == ".") {
            // Only the dot goes here; the next round removes the separator, so "a/b/." becomes
            // "a/b/" and then "a/b".
            text.erase(text.size() - 1);
        } else {
            break;
        }
    }
    const std::string name = std::filesystem::path(text).filename().native();
    if (name.empty() || name == ".." || name == "/") return "page.html";
    return util::text::to_valid_utf8(name);
}

}  // namespace bc::plugins::agent::tools::page_extraction
