/*
 * Answers one tool call by narrowing the canvas apps, reading what can be read and building a JSON
 * report. Rows from the database become CanvasApp values, which are narrowed by ids, by a topic
 * put to the model, or not at all. They are then classified, cut to the page limit, read and
 * assembled. The apps are moved from step to step, so a list must not be used again once it has
 * been handed on. Failures while loading or ranking end the call with an error, while ids or a
 * topic that match nothing give a normal result.
 */
#include "plugins/agent/tools/read_canvas_page_content_tool.hpp"

#include <algorithm>

#include "plugins/agent/tools/read_canvas_page_content/output.hpp"
#include "plugins/agent/tools/read_canvas_page_content/query_filter.hpp"
#include "plugins/agent/tools/read_canvas_page_content/reader.hpp"
#include "plugins/agent/tools/read_canvas_page_content/selection.hpp"
#include "plugins/db/queries/reads/reads.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools {

namespace reads = plugins::db::queries::reads;
namespace {

namespace rc = read_canvas_page_content;
using types::error::AgentPageContentError;

std::string page_error(AgentPageContentError::Kind kind) { return AgentPageContentError(kind).display(); }

// One row as a CanvasApp: required texts present, optional ones text or null.
std::expected<rc::CanvasApp, std::string> decode_app(const Json& row) {
    // Fields are decoded in a fixed order and the first bad one ends the work, so the error names
    // a single field even when several are wrong.
    if (!row.is_object()) return std::unexpected(std::string("invalid type: expected struct CanvasApp"));
    const auto required = [&](const char* key) -> std::expected<std::string, std::string> {
        const auto found = row.find(key);
        if (found == row.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!found->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
        return found->get<std::string>();
    };
    // A missing key and a null both give an empty optional, but a value of another type is an
    // error: a title of 5 fails the row and is not treated as absent.
    const auto optional = [&](const char* key) -> std::expected<std::optional<std::string>, std::string> {
        const auto found = row.find(key);
        if (found == row.end() || found->is_null()) return std::optional<std::string>();
        if (!found->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
        return std::optional<std::string>(found->get<std::string>());
    };
    auto app_id = BC_TRY(required("appId"));
    auto context_id = BC_TRY(required("contextId"));
    auto profile_id = BC_TRY(required("profileId"));
    auto title = BC_TRY(optional("title"));
    auto url = BC_TRY(required("url"));
    auto file_source = BC_TRY(optional("fileSource"));
    auto file_path = BC_TRY(optional("filePath"));
    return rc::CanvasApp{std::move(app_id), std::move(context_id),  std::move(profile_id), std::move(title),
                         std::move(url),    std::move(file_source), std::move(file_path)};
}

// Keeps an absent value apart from an empty one in the log: None for no query, Some with empty
// quotes for a blank one.
std::string debug_option(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", util::text::debug_quoted(*text)) : std::string("None");
}

std::string debug_option(const std::optional<std::vector<std::string>>& list) {
    if (!list) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out += ", ";
        out += util::text::debug_quoted((*list)[i]);
    }
    return out + "])";
}

}  // namespace

// One malformed row fails the whole load, so the caller gets either every app or an error, never a
// silently shortened list.
ToolResult<std::vector<rc::CanvasApp>> load_canvas_apps(const AgentToolContext& context) {
    auto rows = context.query(std::string(reads::canvas_apps_sql), {});
    if (!rows) {
        log::error(read_canvas_app_log_target, "[load_canvas_apps] canvas app query failed: {}", rows.error().message);
        // The database's own message goes to the log only; the tool's caller gets the fixed text
        // for this kind of error.
        return std::unexpected(AgentToolError{page_error(AgentPageContentError::Kind::CanvasAppsUnreadable)});
    }
    log::info(read_canvas_app_log_target, "[load_canvas_apps] query returned {} row(s)", rows->rows.size());
    std::vector<rc::CanvasApp> apps;
    apps.reserve(rows->rows.size());
    for (const Json& row : rows->rows) {
        auto app = decode_app(row);
        if (!app) {
            log::warn(read_canvas_app_log_target, "[load_canvas_apps] malformed canvas app row: {}", app.error());
            return std::unexpected(AgentToolError{page_error(AgentPageContentError::Kind::TabsUnresolved)});
        }
        apps.push_back(std::move(*app));
    }
    return apps;
}

// Arguments that are not an object, such as null, leave both filters unset, which means the whole
// canvas is read.
ToolResult<Json> ReadCanvasPageContentTool::call(const Json& arguments) const {
    std::optional<std::vector<std::string>> ids;
    std::optional<std::string> query;
    if (arguments.is_object()) {
        if (const auto found = arguments.find("app_ids"); found != arguments.end() && found->is_array()) {
            // An empty array still sets ids, so the log shows Some([]), but the branch below
            // requires a non-empty list and treats it as not given. Elements that are not strings
            // are passed over.
            ids.emplace();
            for (const auto& id : *found) {
                if (id.is_string()) ids->push_back(id.get<std::string>());
            }
        }
        if (const auto found = arguments.find("query"); found != arguments.end() && found->is_string()) {
            query = found->get<std::string>();
        }
    }
    log::info(read_canvas_log_target, "[call] read_canvas_page_content invoked, ids={}, query={}", debug_option(ids),
              debug_option(query));

    auto loaded = BC_TRY(load_canvas_apps(m_context));
    std::vector<rc::CanvasApp> candidates;
    auto ranking = rc::selection::Ranking::DatabaseOrder;
    // A query made only of blanks trims to nothing and counts as no topic, so it costs no model
    // request.
    const std::string_view topic = query ? util::text::trim(*query) : std::string_view();
    if (loaded.empty()) {
        // Nothing on the canvas: neither the ids nor the topic are looked at.
    } else if (ids && !ids->empty()) {
        // Walking the loaded apps and not the ids keeps database order and yields each app once:
        // ids [3, 1, 1] give apps 1, 3. An unknown id goes unreported as long as another one
        // matches.
        for (auto& app : loaded) {
            if (std::find(ids->begin(), ids->end(), app.app_id) != ids->end()) candidates.push_back(std::move(app));
        }
        if (candidates.empty()) return Json(rc::output::no_matching_ids());
    } else if (!topic.empty()) {
        auto ranked = rc::query_filter::rank_apps_by_query(m_client, m_model, std::move(loaded), topic);
        // A failed ranking is an error, while a ranking that worked but matched nothing is a
        // normal result with a note.
        if (!ranked) return std::unexpected(AgentToolError{std::move(ranked.error())});
        if (ranked->empty()) return Json(rc::output::no_match());
        candidates = std::move(*ranked);
        // Tells classify to keep the order of relevance and not move live tabs to the front.
        ranking = rc::selection::Ranking::Ranked;
    } else {
        candidates = std::move(loaded);
    }

    // The apps are classified in the registry they are then read in.
    auto read_session = m_read_session ? m_read_session : std::make_shared<browser::agent_read::AgentReadSession>();
    auto classified = rc::selection::classify(read_session->registry(), std::move(candidates), ranking);
    std::vector<rc::CanvasApp> over_limit;
    // The cut comes after classification, so skipped and unavailable apps use up no places. The
    // order set there decides who stays: with a limit of 2 and five readable apps, the first two
    // are read and the other three go to over_limit.
    if (classified.readable.size() > max_pages_per_call) {
        over_limit.assign(std::make_move_iterator(classified.readable.begin() + max_pages_per_call),
                          std::make_move_iterator(classified.readable.end()));
        classified.readable.resize(max_pages_per_call);
    }
    // Held in a local so that the session is still alive while assemble attaches documents.
    auto artifact_session = m_artifacts ? m_artifacts : artifacts::ArtifactSession::in_folder(std::nullopt);
    // The reads are made from the list as cut above and handed to assemble beside that same list,
    // so it must not be reordered or resized in between.
    const auto reads = rc::reader::read_apps(classified.readable, read_session, artifact_session);
    const auto attach = [this](const std::filesystem::path& path) { return m_context.attach_document(path); };
    return Json(rc::output::assemble(attach, classified.readable, reads, over_limit, classified.skipped));
}

}  // namespace bc::plugins::agent::tools
