/*
 * Builds the JSON that tells the model what became of each canvas app. assemble pairs apps with
 * their reads, takes each saved file's size, spends a byte budget and calls attach for the pages
 * that fit. Each paired app lands in either the tab list or the skipped list, and failures become
 * entries instead of returned errors. Two fixed replies cover the calls where no app was selected.
 */
#include "plugins/agent/tools/read_canvas_page_content/output.hpp"

#include <system_error>

#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::read_canvas_page_content::output {
namespace {

// An absent value is written as null, so its key stays in the entry.
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Carries the same four keys as assemble's result plus a note, so both can be read alike.
nlohmann::json early(std::string_view note) {
    return {{"note", note},
            {"skipped", nlohmann::json::array()},
            {"status", "no_content"},
            {"tabs", nlohmann::json::array()},
            {"truncated", false}};
}

types::error::Error attach_failed() {
    return types::error::AgentPageContentError(types::error::AgentPageContentError::Kind::AttachFailed).to_error();
}

}  // namespace

nlohmann::json tab_output(const CanvasApp& app, const std::optional<std::string>& final_url,
                          const std::expected<std::string, types::error::Error>& result) {
    nlohmann::json entry = {{"app_id", app.app_id},
                            {"final_url", optional_text(final_url)},
                            {"title", optional_text(app.title)},
                            {"url", app.url}};
    // On success the artifact is the name that attach gave, not the path on disk. On failure only
    // the message is passed on, without the error's code.
    if (result) {
        entry["artifact"] = *result;
        entry["note"] = "The page content is attached to the request as an HTML file.";
        entry["status"] = "ok";
    } else {
        entry["reason"] = result.error().message;
        entry["status"] = "unavailable";
    }
    return entry;
}

nlohmann::json skipped_output(const CanvasApp& app, SkipReason reason) {
    nlohmann::json entry = {{"app_id", app.app_id},
                            {"reason", skip_reason_name(reason)},
                            {"title", optional_text(app.title)},
                            {"url", app.url}};
    // The path appears only beside a file source, and a path of spaces alone leaves the key out.
    if (app.file_source && app.file_path) {
        const std::string_view path = util::text::trim(*app.file_path);
        if (!path.empty()) entry["file_path"] = std::string(path);
    }
    return entry;
}

nlohmann::json no_matching_ids() { return early("None of the given app_ids exist on the current canvas."); }

nlohmann::json no_match() {
    return early("No canvas app matched the query. No app on the canvas is about that topic.");
}

nlohmann::json assemble(const Attach& attach, const std::vector<CanvasApp>& read_apps,
                        const std::vector<reader::PageRead>& reads, const std::vector<CanvasApp>& over_limit,
                        const std::vector<std::pair<CanvasApp, SkipReason>>& classified) {
    std::uintmax_t attached_bytes = 0;
    bool any_attached = false;
    std::size_t attached_count = 0;
    nlohmann::json tabs = nlohmann::json::array();
    std::vector<nlohmann::json> byte_limited;
    // Apps and reads match by index; testing both sizes keeps the shorter list from being overrun.
    for (std::size_t i = 0; i < read_apps.size() && i < reads.size(); ++i) {
        const CanvasApp& app = read_apps[i];
        const reader::PageRead& read = reads[i];
        if (!read.outcome) {
            tabs.push_back(tab_output(app, read.final_url, std::unexpected(read.outcome.error())));
            continue;
        }
        const std::filesystem::path& path = *read.outcome;
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        // A file without a readable size takes nothing from the budget and is never offered to
        // attach.
        if (error) {
            log::warn(log_target, "[artifact_size] cannot stat {}: {}", util::text::debug_quoted(path.string()),
                      error.message());
            tabs.push_back(tab_output(app, read.final_url, std::unexpected(attach_failed())));
            continue;
        }
        // Exactly the limit still passes. After 1,000,000 bytes a page of 60,000 would make
        // 1,060,000 and is left out, while a following one of 40,000 makes 1,040,000 and fits.
        if (attached_bytes + size > max_attached_bytes) {
            // Later, smaller pages may still fit.
            byte_limited.push_back(skipped_output(app, SkipReason::LimitBytes));
            continue;
        }
        // A failed attachment counts too: its bytes were meant for the request.
        attached_bytes += size;
        auto name = attach(path);
        if (name) {
            any_attached = true;
            ++attached_count;
        }
        tabs.push_back(tab_output(app, read.final_url, name));
    }
    nlohmann::json skipped = nlohmann::json::array();
    for (const CanvasApp& app : over_limit) skipped.push_back(skipped_output(app, SkipReason::LimitTabs));
    // Kept apart until now so that the page-limit skips come first. Moving the entries out leaves
    // the vector's size as it was, so the empty() test for "truncated" still holds.
    for (auto& entry : byte_limited) skipped.push_back(std::move(entry));
    for (const auto& [app, reason] : classified) skipped.push_back(skipped_output(app, reason));
    // Has to come before the return, which moves both arrays away. The subtraction cannot go below
    // zero, as each attached page also added a tab.
    log::info(log_target, "[assemble] {} attached, {} unavailable, {} skipped", attached_count,
              tabs.size() - attached_count, skipped.size());
    // "truncated" speaks of the two limits only: failed pages and classified skips leave it false.
    return {{"skipped", std::move(skipped)},
            {"status", any_attached ? "ok" : "no_content"},
            {"tabs", std::move(tabs)},
            {"truncated", !byte_limited.empty() || !over_limit.empty()}};
}

}  // namespace bc::plugins::agent::tools::read_canvas_page_content::output
