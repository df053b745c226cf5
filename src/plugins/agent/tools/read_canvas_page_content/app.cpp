/*
 * Gives each skip reason the fixed text that stands in the result's "reason" field.
 */
#include "plugins/agent/tools/read_canvas_page_content/app.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content {

std::string_view skip_reason_name(SkipReason reason) {
    switch (reason) {
        case SkipReason::LimitTabs: return "limit_tabs";
        case SkipReason::LimitBytes: return "limit_bytes";
        case SkipReason::FileApp: return "file_app";
        case SkipReason::DocumentUrl: return "document_url";
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new reason lacks a name.
    return "document_url";
}

}  // namespace bc::plugins::agent::tools::read_canvas_page_content
