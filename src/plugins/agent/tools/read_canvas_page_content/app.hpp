#pragma once

// A canvas app as the page-reading tool carries it, and why an app was not
// attached.

#include <optional>
#include <string>
#include <string_view>

namespace bc::plugins::agent::tools::read_canvas_page_content {

struct CanvasApp {
    std::string app_id;  // also the id of the app's browser tab
    std::string context_id;
    std::string profile_id;
    std::optional<std::string> title;
    std::string url;
    std::optional<std::string> file_source;  // set for file apps
    std::optional<std::string> file_path;
    friend bool operator==(const CanvasApp&, const CanvasApp&) = default;
};

enum class SkipReason : unsigned char {
    LimitTabs,
    LimitBytes,
    FileApp,
    DocumentUrl,
};

// "limit_tabs", "limit_bytes", "file_app", "document_url".
std::string_view skip_reason_name(SkipReason reason);

}  // namespace bc::plugins::agent::tools::read_canvas_page_content
