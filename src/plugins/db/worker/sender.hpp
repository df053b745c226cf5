#pragma once

// The database thread's queue as its callers name it: the request kinds
// declared (request.hpp defines them), the queue's sending end, the probe's
// answer and how long a caller waits before its one warning. Kept apart from
// request.hpp so that a header naming the queue does not parse every request
// record (the mutations among them).

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "runtime/channel.hpp"

namespace bc::plugins::db::worker {

struct Probe;
struct ReadonlyQuery;
struct ReadonlyQueryText;
struct ActiveContextId;
struct CanvasAppPreviewsByContext;
struct FileBrowserSortPreferences;
struct GlobalSearch;
struct LastSearchHistoryEntries;
struct CanvasAppUsageStats;
struct SubscribePoolSnapshot;
struct SubscribePoolChanges;
struct ExecuteMutation;
struct CaptureCanvasClipboard;
struct CanvasClipboardPaste;
struct CurrentUserId;
struct RunOnDatabaseThread;
struct PrepareReaderLogin;
struct Shutdown;

// One message of the queue (every kind is defined in request.hpp).
using DbWorkerRequest =
    std::variant<Probe, ReadonlyQuery, ReadonlyQueryText, ActiveContextId, CanvasAppPreviewsByContext,
                 FileBrowserSortPreferences, GlobalSearch, LastSearchHistoryEntries, CanvasAppUsageStats,
                 SubscribePoolSnapshot, SubscribePoolChanges, ExecuteMutation, CaptureCanvasClipboard,
                 CanvasClipboardPaste, CurrentUserId, RunOnDatabaseThread, PrepareReaderLogin, Shutdown>;

using DbWorkerSender = runtime::Sender<DbWorkerRequest>;

// What `Probe` answers.
struct DbEmbeddedProbe {
    std::string version;
    std::int64_t table_count = 0;
    // How long the first opening on the database thread took.
    std::uint64_t opened_in_ms = 0;
};

inline constexpr std::chrono::milliseconds slow_request_warning_after{120000};

}  // namespace bc::plugins::db::worker
