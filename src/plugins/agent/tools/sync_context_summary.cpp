/*
 * Keeps a written summary of the active context's notes and apps up to date, reading only what
 * changed since the last run when it can. A call takes a lock, fixes a cut-off time, finds the
 * active context and reads the existing summary file, whose marker tells where the last run
 * stopped. Rows from the database and live page HTML become text entities, the model folds them
 * into the overview, and the file is written with the cut-off as its new marker. Any failure
 * before that write leaves the old marker in force.
 */
#include "plugins/agent/tools/sync_context_summary.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "plugins/browser/page_services/page_content.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/db/queries/reads/reads.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::agent::tools {

namespace reads = plugins::db::queries::reads;
namespace {

namespace summary = sync_context_summary;
using NJson = nlohmann::json;

constexpr std::string_view summary_tool_name = "sync_context_summary";

// Returns a bare std::unexpected, which converts to a ToolResult of any value type, so the same
// helper serves functions with different results.
std::unexpected<AgentToolError> failed(std::string message) {
    return std::unexpected(AgentToolError{std::move(message)});
}

std::unexpected<AgentToolError> malformed(const Failure& why) {
    return failed(fmt::format("Malformed context summary row: {}", why.to_string()));
}

// A row's member as the row records want it: present and of its type.
template <class T>
Result<T> member(const Json& row, std::string_view key) {
    // Only text and booleans are told apart: any T other than std::string is checked as a boolean,
    // so a number type would need a branch of its own.
    constexpr bool is_text = std::is_same_v<T, std::string>;
    if (!row.is_object()) return std::unexpected(json::invalid_type(row, "a map"));
    const auto found = row.find(key);
    // A missing key and a null value fail differently: no "url" key gives a missing field error,
    // while "url": null is found and then refused as the wrong type.
    if (found == row.end()) return std::unexpected(json::missing_field(key));
    if (is_text ? !found->is_string() : !found->is_boolean()) {
        return std::unexpected(json::invalid_type(*found, is_text ? "a string" : "a boolean"));
    }
    return found->get<T>();
}
Result<std::string> text_member(const Json& row, std::string_view key) { return member<std::string>(row, key); }
Result<bool> flag_member(const Json& row, std::string_view key) { return member<bool>(row, key); }

// Members are read in this order and the first bad one ends the row, so a row with several faults
// reports just one.
Result<summary::NoteRow> note_row(const Json& row) {
    summary::NoteRow note;
    note.id = BC_TRY(text_member(row, "id"));
    note.content = BC_TRY(text_member(row, "content"));
    note.deleted = BC_TRY(flag_member(row, "deleted"));
    note.updated_at = BC_TRY(text_member(row, "updatedAt"));
    return note;
}
Result<summary::AppRow> app_row(const Json& row) {
    summary::AppRow app;
    app.id = BC_TRY(text_member(row, "id"));
    app.name = BC_TRY(text_member(row, "name"));
    app.url = BC_TRY(text_member(row, "url"));
    app.deleted = BC_TRY(flag_member(row, "deleted"));
    app.updated_at = BC_TRY(text_member(row, "updatedAt"));
    return app;
}

// Row has to be named by the caller, Decode is deduced. One bad row fails the whole list: if it
// were skipped, the new marker would move past it and a later incremental run could miss that
// change.
template <class Row, class Decode>
ToolResult<std::vector<Row>> rows_of(const AgentToolContext& context, std::string_view sql, std::vector<Json> params,
                                     Decode decode) {
    auto result = BC_TRY(context.query(std::string(sql), std::move(params)));
    std::vector<Row> rows;
    rows.reserve(result.rows.size());
    for (const auto& row : result.rows) {
        auto decoded = decode(row);
        if (!decoded) return malformed(decoded.error());
        rows.push_back(std::move(*decoded));
    }
    return rows;
}

// Four counts of one type, so the compiler cannot catch a swap. The parameter order is not the
// order of the keys in the object.
NJson processed_value(std::uint64_t notes, std::uint64_t apps, std::uint64_t deletions, std::uint64_t batches) {
    return NJson{{"apps", apps}, {"batches", batches}, {"deletions", deletions}, {"notes", notes}};
}

ToolResult<Json> result_value(std::string_view status, const std::filesystem::path& path, std::string_view last_sync,
                              std::string_view overview, NJson processed,
                              const std::vector<summary::SkippedApp>& skipped) {
    NJson skipped_apps = NJson::array();
    for (const auto& app : skipped) skipped_apps.push_back(NJson{{"id", app.id}, {"reason", app.reason}});
    const NJson value{{"lastSync", last_sync},
                      {"overview", overview},
                      {"path", path.string()},
                      {"processed", std::move(processed)},
                      {"skippedApps", std::move(skipped_apps)},
                      {"status", status}};
    // dump() reports invalid UTF-8 by throwing; the catch turns that into a tool error so that the
    // exception does not leave the call.
    try {
        // Strict: a text that is not UTF-8 is refused, not patched.
        return Json(value.dump());
    } catch (const std::exception& error) {
        return failed(fmt::format("Failed to serialize context summary result: {}", error.what()));
    }
}

// Holds no thread while the page is read.
// The tab is looked up among the browser's tabs of the services record.
void read_live_tab(const std::string& tab_id, runtime::UniqueFunction<void(summary::TabSourceRead)> done) {
    // The answer comes through the callback, as HTML or as the error's message alone. The lambda
    // is mutable because done is a move-only style callable that is invoked from inside the
    // capture.
    browser::page_content::read_tab_source(*browser::services::installed()->tabs, tab_id,
                                           [done = std::move(done)](browser::page_content::SourceRead source) mutable {
                                               if (!source) {
                                                   done(std::unexpected(std::move(source.error().message)));
                                                   return;
                                               }
                                               done(std::move(source->html));
                                           });
}

// Rounds down to microseconds, because the system clock may tick more finely and such a value
// would not convert to a coarser time point by itself.
util::rfc3339::Instant system_now() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

// Seams left empty get the live versions, so the rest of the class can call all three without a
// test. The checks look at the members because the parameter has already been moved from.
SyncContextSummaryTool::SyncContextSummaryTool(AgentToolContext context, summary::SummaryModel model,
                                               std::shared_ptr<runtime::FairSemaphore> lock, SummaryToolSeams seams)
    : m_context(std::move(context)), m_model(std::move(model)), m_lock(std::move(lock)), m_seams(std::move(seams)) {
    if (!m_seams.read) m_seams.read = read_live_tab;
    if (!m_seams.now) m_seams.now = system_now;
    if (!m_seams.paths) m_seams.paths = [] { return browser::paths::process_paths_query(); };
}

std::string SyncContextSummaryTool::name() const { return std::string(summary_tool_name); }

llm::ToolDefinition SyncContextSummaryTool::definition(std::string_view) const {
    return {std::string(summary_tool_name),
            "Create or incrementally update CONTEXT.md in the active context folder. The file contains an "
            "LLM-generated overview of canvas notes and app HTML. Returns the complete overview, synchronization "
            "status, counts, and any apps whose live HTML was unavailable. Call this when the user asks to create, "
            "refresh, or read the context summary.",
            NJson{{"additionalProperties", false},
                  {"properties", NJson::object()},
                  {"required", NJson::array()},
                  {"type", "object"}}};
}

// An object with unexpected keys and an empty array both come out as an empty object. Null, text,
// numbers and an array with elements are refused.
Result<Json> SyncContextSummaryTool::read_arguments(const Json& arguments) const {
    // A record without fields: any map's keys are ignored.
    if (arguments.is_object() || (arguments.is_array() && arguments.empty())) return Json::object();
    return std::unexpected(json::invalid_type(arguments, "struct SyncContextSummaryArgs"));
}

// Ignores its arguments and works on whichever context is active. The lock spans reading the file,
// asking the model and writing, so two calls sharing it cannot both start from the same old
// overview and overwrite each other.
ToolResult<Json> SyncContextSummaryTool::call(const Json&) const {
    // Held to the end of the call, whichever way it ends.
    auto granted = m_lock->acquire_oneshot().wait();
    if (!granted) return failed("The context summary lock is gone");
    // Has to stay a named local: a temporary would give the permit back at the end of the
    // statement.
    const runtime::SemaphorePermit permit = std::move(*granted);

    // Taken after the lock is granted, so with a steady clock a call that waited does not get a
    // cut-off older than the marker its predecessor wrote. Rounding to milliseconds makes the
    // instant equal to its text form: 10:00:00.123456 is used and stored as 10:00:00.123.
    const util::rfc3339::Instant cut_off = std::chrono::floor<std::chrono::milliseconds>(m_seams.now());
    const std::string last_sync = util::rfc3339::format_millis(cut_off);

    auto active = BC_TRY(m_context.query(std::string(reads::active_context_sql), {}));
    std::optional<std::string> context_id;
    if (!active.rows.empty()) {
        const Json& row = active.rows.front();
        if (!row.is_object()) return malformed(json::invalid_type(row, "a map"));
        const auto found = row.find("contextId");
        if (found == row.end()) return malformed(json::missing_field("contextId"));
        // Null is allowed here and ends, like an empty result, in the message about no active
        // context; only another type counts as malformed.
        if (!found->is_null() && !found->is_string()) return malformed(json::invalid_type(*found, "a string"));
        if (found->is_string()) context_id = found->get<std::string>();
    }
    if (!context_id) return failed("There is no active application context");

    auto path = summary::summary_path(m_seams.paths(), *context_id);
    if (!path) return failed(std::move(path.error()));
    struct stat info {};
    // Noted before anything is written, since afterwards the file would exist in any case. It is
    // used only to choose between "rebuilt" and "created".
    const bool file_exists = ::stat(path->c_str(), &info) == 0;
    auto existing = summary::read_existing_summary(*path);
    if (!existing) return failed(std::move(existing.error()));
    // A marker after this call's cut-off (a clock stepped back, a hand edit)
    // would hide every change until the clock caught up: build anew.
    if (*existing && (*existing)->marker > cut_off) existing->reset();
    // False both when no usable summary was read and when its marker was dropped above; either way
    // everything is read again.
    const bool has_summary = existing->has_value();

    // The order of parameters follows the two kinds of query: context and cut-off for a full read,
    // context, marker and cut-off for an incremental one. Both reads share the list, so notes and
    // apps cover the same span of time.
    std::vector<Json> params{Json(*context_id)};
    if (has_summary) params.emplace_back(util::rfc3339::format_millis((*existing)->marker));
    params.emplace_back(last_sync);
    auto notes =
        BC_TRY(rows_of<summary::NoteRow>(m_context, has_summary ? reads::incremental_notes_sql : reads::full_notes_sql,
                                         params, note_row));
    auto apps =
        BC_TRY(rows_of<summary::AppRow>(m_context, has_summary ? reads::incremental_apps_sql : reads::full_apps_sql,
                                        params, app_row));

    // Returns the old marker and leaves the file alone, without asking the model. A full build
    // goes on even with no rows, so that a file gets written.
    if (has_summary && notes.empty() && apps.empty()) {
        return result_value("unchanged", *path, util::rfc3339::format_millis((*existing)->marker),
                            (*existing)->overview, processed_value(0, 0, 0, 0), {});
    }

    // Only the entities are moved out of changes; its count of apps read and its skipped list are
    // still needed for the result.
    auto changes = summary::app_changes(apps, m_seams.read);
    std::vector<std::string> entities = std::move(changes.entities);
    for (auto& note : summary::note_changes(notes)) entities.push_back(std::move(note));

    std::uint64_t batches = 0;
    // A full build starts from an empty overview, an update from the stored one. batches is filled
    // in by this call and is reported below.
    auto overview = summary::summarize(m_model, has_summary ? (*existing)->overview : std::string(), entities,
                                       !has_summary, batches);
    if (!overview) return failed(std::move(overview.error()));
    // Written only once the overview is complete. If the model fails, the next call finds the old
    // marker and gathers the same changes again.
    if (auto written = summary::write_summary(*path, last_sync, *overview); !written) {
        return failed(std::move(written.error()));
    }

    // Deleted rows count as deletions, not as notes: five notes with two deleted and one deleted
    // app give notes 3 and deletions 3.
    std::uint64_t deleted_notes = 0;
    for (const auto& note : notes) deleted_notes += note.deleted ? 1 : 0;
    std::uint64_t deleted_apps = 0;
    for (const auto& app : apps) deleted_apps += app.deleted ? 1 : 0;
    // "rebuilt" means a file was there but its content could not be built upon, for instance
    // because its marker lay after the cut-off.
    const std::string_view status = has_summary ? "updated" : file_exists ? "rebuilt" : "created";
    return result_value(status, *path, last_sync, *overview,
                        processed_value(notes.size() - deleted_notes, changes.apps_read, deleted_notes + deleted_apps,
                                        batches),
                        changes.skipped);
}

}  // namespace bc::plugins::agent::tools
