/*
 * Runs one search for the agent and turns the engine's stream of events into a single JSON answer.
 * search_files resolves the root, starts the engine on a blocking task and waits for it; meanwhile
 * the sink merges events by path into a HitTable and raises the stop flag at the limit. Caller and
 * sink share the table and the flag through shared pointers, the table under its mutex. Once the
 * task has ended, the hits are moved out, looked up on disk for type and size, and returned in
 * path order.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "plugins/agent/tools/fs_tools/file_tools.hpp"
#include "plugins/agent/tools/fs_tools/fs_utils.hpp"
#include "plugins/files/search/search.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::fs_tools {

namespace {

namespace fs = platform::os::fs;
using types::search::SearchEventData;

constexpr std::string_view search_log_target = "brindlecourt_lib::plugins::agent::tools::fs_tools::fs_search_files";
constexpr std::size_t hit_limit = 50;
constexpr std::size_t walk_depth = 8;

// What was found for one path, filled in by one or more events. matched_by holds a kind once, in
// order of arrival, while the snippets of later events are appended.
struct Hit {
    std::string name;
    std::vector<std::string> matched_by;
    std::vector<std::string> snippets;
};

// The mutex guards hits. The map's ordering is relied on: it puts the results in path order
// without a sort.
struct HitTable {
    std::mutex mutex;
    std::map<std::string, Hit> hits;
};

// "/a/b/" loses its trailing slash and gives "b"; "/" gives an empty name, as does a name that is
// not valid UTF-8.
std::string last_component(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "/" || !util::text::is_valid_utf8(name)) return {};
    return std::string(name);
}

void log_search_call(const std::string& query, const std::optional<std::string>& root_path, const std::string& reason,
                     const std::vector<std::string>& excludes) {
    std::string patterns_text = "[";
    for (std::size_t i = 0; i < excludes.size(); ++i) {
        if (i > 0) patterns_text += ", ";
        patterns_text += util::text::debug_quoted(excludes[i]);
    }
    patterns_text += "]";
    log::info(search_log_target, "[agent::fs_search_files] call query={}, root_path={}, reason={}, exclude_patterns={}",
              util::text::debug_quoted(query), root_path ? util::text::debug_quoted(*root_path) : std::string("None"),
              util::text::debug_quoted(reason), patterns_text);
}

// Gathers the engine's events into one hit a path, and asks the walk to stop
// at the limit. Hits in the other contexts' folders are dropped, as a read
// there would be refused.
files::search::SearchSink search_hit_sink(std::shared_ptr<HitTable> table, std::shared_ptr<std::atomic<bool>> stop,
                                          std::shared_ptr<const files::own_data::OwnData> own,
                                          std::optional<path> context_root) {
    return [table, stop, own, context_root](SearchEventData event) {
        // These point into event, which the lambda holds by value, so they stay valid until it
        // returns. Event kinds not handled below leave hit_path null and are skipped.
        const std::string* hit_path = nullptr;
        std::string_view kind;
        const std::vector<std::string>* snippets = nullptr;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, SearchEventData::Filename>) {
                    hit_path = &value.path;
                    kind = "filename";
                } else if constexpr (std::is_same_v<T, SearchEventData::Dirname>) {
                    hit_path = &value.path;
                    kind = "dirname";
                } else if constexpr (std::is_same_v<T, SearchEventData::Content>) {
                    hit_path = &value.path;
                    kind = "content";
                    snippets = &value.snippets;
                }
            },
            event.value());
        if (hit_path == nullptr) return;
        const path as_path(*hit_path);
        // Decided before the table is touched, so a dropped hit does not count toward the limit. A
        // path that would be refused is kept when it lies in the active context's own folder.
        if (refuses_outside(own->reach_of_canonical(as_path)) && !(context_root && is_inside(as_path, *context_root))) {
            return;
        }
        std::lock_guard lock(table->mutex);
        // A path seen before keeps its hit: notes.md found by name and then by content stays one
        // hit, matched by "filename" and "content".
        auto [at, inserted] = table->hits.try_emplace(*hit_path);
        if (inserted) at->second.name = last_component(*hit_path);
        auto& matched = at->second.matched_by;
        if (std::find(matched.begin(), matched.end(), kind) == matched.end()) matched.emplace_back(kind);
        if (snippets != nullptr) {
            at->second.snippets.insert(at->second.snippets.end(), snippets->begin(), snippets->end());
        }
        // Only a new path can bring the table to the limit. The flag is a request to the engine,
        // and an event that still arrives after it is merged like the others.
        if (inserted && table->hits.size() >= hit_limit) stop->store(true, std::memory_order_release);
    };
}

Json search_hit_results(std::vector<std::pair<std::string, Hit>>& hits) {
    Json results = Json::array();
    // The map already holds the paths in byte order.
    for (auto& [key, hit] : hits) {
        bool is_directory = false;
        Json size = nullptr;
        // The lookup happens after the search, so an entry that has gone since is still listed,
        // with isDirectory false and sizeBytes null. Folders have a null size too.
        if (auto st = fs::status(key, true)) {
            is_directory = st->type == fs::EntryType::Directory;
            if (st->type == fs::EntryType::File) size = st->size;
        }
        results.push_back(Json{{"isDirectory", is_directory},
                               {"matchedBy", hit.matched_by},
                               {"name", hit.name},
                               {"path", key},
                               {"sizeBytes", size},
                               {"snippets", hit.snippets}});
    }
    return results;
}

}  // namespace

ToolResult<Json> search_files(const AgentToolContext& context, const Json& args) {
    // Keeps a missing or non-string value apart from an empty string, so that an absent rootPath
    // reaches resolve as no path at all.
    const auto text = [&](std::string_view key) {
        const auto at = args.find(key);
        return at != args.end() && at->is_string() ? std::optional<std::string>(at->get<std::string>()) : std::nullopt;
    };
    const std::string query = text("query").value_or("");
    const std::optional<std::string> root_path = text("rootPath");
    const std::string reason = text("reason").value_or("");
    std::vector<std::string> excludes;
    if (const auto at = args.find("excludePatterns"); at != args.end() && at->is_array()) {
        // The elements must be strings, as get throws on another type.
        for (const auto& pattern : *at) excludes.push_back(pattern.get<std::string>());
    }
    log_search_call(query, root_path, reason, excludes);

    const std::optional<path> requested = root_path ? std::optional<path>(path(*root_path)) : std::nullopt;
    const PinnedEntry root = BC_TRY(FileScope(context).resolve(AgentFsOperation::Search, requested, reason));
    // A query of whitespace alone is refused, but after the root is resolved, so a refused root is
    // answered first. The engine gets the trimmed text; the answer repeats the query as given.
    const std::string trimmed(util::text::trim(query));
    if (trimmed.empty()) return std::unexpected(AgentToolError{"File search query is empty"});
    const std::string root_text = display(root.canonical);

    // The walk leaves the application's own data out.
    const auto own = std::make_shared<const files::own_data::OwnData>(BC_TRY(own_data()));
    const auto context_root = BC_TRY(active_context_root(context));
    auto table = std::make_shared<HitTable>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    files::search::SearchSink sink = search_hit_sink(table, stop, own, context_root);

    files::search::SearchRequest request;
    request.root = root.canonical.native();
    request.query = trimmed;
    request.content_scan = true;
    request.folder_documents = true;
    request.max_depth = walk_depth;
    request.root_path_text = root_text;
    request.filters = std::move(excludes);
    // Borrowed from root, as own_data is from own: both locals must live until the task has ended,
    // which the wait below ensures.
    request.pinned_root = root.entry_fd.get();
    request.own_data = own.get();
    auto receiver = runtime::Runtime::current().spawn_blocking(
        [request = std::move(request), sink, stop] { return files::search::search_stream(request, sink, stop); });
    auto outcome = receiver.wait();
    // No outcome at all means the task did not run. The engine's own failure lies inside the
    // outcome and is judged once the hits are gathered.
    if (!outcome) return std::unexpected(AgentToolError{"File search task failed: the search task was not run"});
    const std::expected<void, std::string> engine = std::move(*outcome);

    std::vector<std::pair<std::string, Hit>> hits;
    {
        std::lock_guard lock(table->mutex);
        for (auto& [key, hit] : table->hits) hits.emplace_back(key, std::move(hit));
        table->hits.clear();
    }
    // An error after the stop flag was raised is passed over, as the hits up to the limit are the
    // answer. Otherwise it is returned only when nothing was found; with two hits it is logged and
    // both are given.
    if (!engine && !stop->load()) {
        if (hits.empty()) return std::unexpected(AgentToolError{fmt::format("File search failed: {}", engine.error())});
        log::info(search_log_target, "[agent::fs_search_files] search_stream returned error after partial results: {}",
                  engine.error());
    }
    // 49 hits read as complete and 50 as truncated, even if the fiftieth was the last match there
    // was.
    const bool truncated = hits.size() >= hit_limit;
    Json results = search_hit_results(hits);
    log::info(search_log_target, "[agent::fs_search_files] search_stream finished: matches={}, truncated={}",
              results.size(), truncated);
    return Json{{"query", query}, {"results", std::move(results)}, {"rootPath", root_text}, {"truncated", truncated}};
}

}  // namespace bc::plugins::agent::tools::fs_tools
