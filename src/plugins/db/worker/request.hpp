#pragma once

// The messages of the database thread's queue: one struct per request kind,
// each with its payload and the sending half of its one-shot reply; the
// variant `DbWorkerRequest` over all of them is in sender.hpp.
//
// A reply is the kind's value or an error text (the failure with its causes
// joined by ": "). Payloads whose records belong to later subsystems travel as
// their JSON form until those records exist.

#include <any>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/file_browser/sort_preference_record.hpp"
#include "plugins/db/types/search/search_history_entry.hpp"
#include "plugins/db/types/canvas_app/canvas_app_previews.hpp"
#include "plugins/db/types/canvas_usage/canvas_usage.hpp"
#include "plugins/db/types/clipboard/clipboard.hpp"
#include "plugins/db/types/mutation/db_mutation_input_fwd.hpp"
#include "plugins/db/types/pool/pool_records.hpp"
#include "plugins/db/types/search/search_output.hpp"
#include "plugins/db/worker/sender.hpp"
#include "runtime/oneshot.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::worker {

struct DbWorkerContext;

// The error is the failure's whole text as one message, with its code.
template <class T>
using DbReply = std::expected<T, Failure>;
template <class T>
using DbReplySender = runtime::OneShotSender<DbReply<T>>;

// A failure as a reply carries it: its whole text as the message, and its code.
inline Failure reply_failure(const Failure& failure) { return Failure(failure.to_string()).with_code(failure.code()); }

struct Probe {
    using Value = DbEmbeddedProbe;
    static constexpr std::string_view label = "probe";
    DbReplySender<Value> reply;
};
// How the reader thread logs in: asked of the database thread, which opens
// the database and grants the read-only login its access first.
struct ReaderLogin {
    std::string conninfo;
    // The main session's word-similarity threshold, when it has one.
    std::optional<std::string> word_similarity_threshold;
};
struct PrepareReaderLogin {
    using Value = ReaderLogin;
    static constexpr std::string_view label = "reader login";
    DbReplySender<Value> reply;
};
struct ReadonlyQuery {
    using Value = connection::Rows;
    static constexpr std::string_view label = "readonly query";
    std::string sql;
    connection::Params params;
    // A statement of our own, never text from outside: prepared once on the
    // reader's connection and answered in one round trip, without the
    // sandbox's transaction and cursor (the reader role is read-only and
    // time-limited by itself). The same rows, row cap and failures.
    bool own_statement = false;
    DbReplySender<Value> reply;
};
// The same query whose answer is text that `write` makes from the fetched
// result in place, on the reader thread: a large read builds no JSON row.
// `write` is not called when the query fails (the row cap included).
struct ReadonlyQueryText {
    using Value = std::string;
    static constexpr std::string_view label = "readonly query";
    std::string sql;
    connection::Params params;
    std::function<std::string(const connection::ResultCells&)> write;
    DbReplySender<Value> reply;
};
// The active context's id, read on the reader's connection as a statement of
// our own: no text from outside, so it needs none of the read-only query's
// sandbox, and the reader role is read-only and time-limited by itself.
struct ActiveContextId {
    using Value = std::optional<std::string>;
    static constexpr std::string_view label = "active context query";
    DbReplySender<Value> reply;
};
struct CanvasAppPreviewsByContext {
    using Value = types::CanvasAppPreviewsByContextOutput;
    static constexpr std::string_view label = "canvas app previews query";
    types::CanvasAppPreviewsByContextInput input;
    DbReplySender<Value> reply;
};
struct FileBrowserSortPreferences {
    using Value = std::vector<queries::file_browser::FileBrowserSortPreference>;
    static constexpr std::string_view label = "file browser sort preferences query";
    DbReplySender<Value> reply;
};
struct GlobalSearch {
    using Value = types::search::DbGlobalSearchOutput;
    static constexpr std::string_view label = "global search query";
    types::search::DbGlobalSearchInput input;
    DbReplySender<Value> reply;
};
struct LastSearchHistoryEntries {
    using Value = std::vector<queries::search_history::SearchHistoryEntry>;
    static constexpr std::string_view label = "last search history entries query";
    std::string context_id;
    DbReplySender<Value> reply;
};
struct CanvasAppUsageStats {
    using Value = types::canvas_usage::CanvasAppUsageStatsResult;
    static constexpr std::string_view label = "canvas app usage stats query";
    std::string context_id;
    DbReplySender<Value> reply;
};
struct SubscribePoolSnapshot {
    using Value = types::SubscribePoolSnapshotOutput;
    static constexpr std::string_view label = "pool snapshot subscription";
    types::SubscribePoolSnapshotInput input;
    DbReplySender<Value> reply;
};
struct SubscribePoolChanges {
    using Value = types::SubscribePoolChangesOutput;
    static constexpr std::string_view label = "pool changes subscription";
    types::SubscribePoolChangesInput input;
    DbReplySender<Value> reply;
};
// A mutation held by pointer, so that a unit naming the queue's requests does
// not parse every mutation record; its members are compiled in request.cpp.
// Never empty but when moved from.
class MutationInputBox {
public:
    MutationInputBox(types::mutation::DbMutationInput input);
    MutationInputBox(MutationInputBox&&) noexcept;
    MutationInputBox& operator=(MutationInputBox&&) noexcept;
    ~MutationInputBox();

    types::mutation::DbMutationInput& operator*() const { return *m_input; }
    types::mutation::DbMutationInput* operator->() const { return m_input.get(); }

private:
    std::unique_ptr<types::mutation::DbMutationInput> m_input;
};

struct ExecuteMutation {
    // Whether rows that are synced to the server changed.
    using Value = bool;
    static constexpr std::string_view label = "mutation";
    MutationInputBox input;
    DbReplySender<Value> reply;
};
struct CaptureCanvasClipboard {
    using Value = types::clipboard::CanvasClipboardSnapshot;
    static constexpr std::string_view label = "canvas clipboard snapshot";
    std::vector<types::clipboard::CanvasGroupMemberRef> members;  // in selection order
    DbReplySender<Value> reply;
};
struct CanvasClipboardPaste {
    // The apply outcome and whether synced rows changed.
    using Value = std::pair<types::clipboard::CanvasClipboardApplyOutcome, bool>;
    static constexpr std::string_view label = "canvas clipboard paste";
    types::clipboard::CanvasClipboardDbPaste input;
    DbReplySender<Value> reply;
};
struct CurrentUserId {
    using Value = std::optional<std::string>;
    static constexpr std::string_view label = "current user query";
    DbReplySender<Value> reply;
};
// Work of a plugin above the database on the database thread: `run` gets the
// thread's connection and state, and its answer travels back as every
// reply does (run_on_database_thread in handle.hpp types it). `name` stands
// in the request's texts where the other kinds have their label.
struct RunOnDatabaseThread {
    using Value = std::any;
    static constexpr std::string_view label = "database thread call";
    std::string_view name = label;
    std::function<Result<std::any>(DbWorkerContext&)> run;
    DbReplySender<Value> reply;
};
// Stops the thread once every request queued before it has been answered.
struct Shutdown {};

// A request kind that answers (every alternative but Shutdown).
template <class Kind>
concept DbRequestKind = requires(Kind k) {
    typename Kind::Value;
    { Kind::label } -> std::convertible_to<std::string_view>;
    k.reply;
};

// The text that names a request: its kind's label, or the caller's name for
// a call run on the database thread.
template <class Kind>
std::string_view request_label(const Kind& kind) {
    if constexpr (requires { kind.name; }) {
        return kind.name;
    } else {
        return Kind::label;
    }
}

}  // namespace bc::plugins::db::worker
