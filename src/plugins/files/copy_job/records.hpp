/*
 * Declares the request, update and result values together with the tables that tie each member to
 * its JSON key. Each struct or enum that crosses to the front end has a constexpr json_record or
 * json_enum overload, chosen by an unnamed tag parameter that carries no data. A member without a
 * field entry in its table is not part of the JSON form, so the struct and its table have to
 * change together.
 */
#pragma once

// The records that copy and move jobs exchange with the front end. Plain
// values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::files::copy_job {

// The argument "request" of start_copy_job (an object, or an array of its
// values in key order with a trailing "replaceExisting" left out).
struct CopyJobRequest {
    std::string source_path;
    std::string destination_path;
    bool replace_existing = false;
};

// The field order is part of the format, because the array form is read by position: ["/a", "/b"]
// gives the source "/a", the destination "/b" and replace_existing false. Only the last field has
// a default.
constexpr auto json_record(json::Tag<CopyJobRequest>) {
    using namespace json;
    return record<CopyJobRequest>("CopyJobRequest", Unknown::Ignore, field("sourcePath", &CopyJobRequest::source_path),
                                  field("destinationPath", &CopyJobRequest::destination_path),
                                  field("replaceExisting", &CopyJobRequest::replace_existing).or_default());
}

// The argument "request" of replace_move_path.
struct ReplaceMovePathRequest {
    std::string source_path;
    std::string destination_path;
};

// Neither path has a default here, unlike replaceExisting in the copy request.
constexpr auto json_record(json::Tag<ReplaceMovePathRequest>) {
    using namespace json;
    return record<ReplaceMovePathRequest>("ReplaceMovePathRequest", Unknown::Ignore,
                                          field("sourcePath", &ReplaceMovePathRequest::source_path),
                                          field("destinationPath", &ReplaceMovePathRequest::destination_path));
}

// "cancelling" is declared for the front end's type and never sent.
enum class CopyJobStatus : std::uint8_t { Queued, Copying, Cancelling, Finalizing, Completed, Cancelled, Failed };

// The texts are what the front end sees and what status_name returns; a new status needs a row
// here.
constexpr auto json_enum(json::Tag<CopyJobStatus>) {
    using S = CopyJobStatus;
    return json::enumeration<S>("CopyJobStatus", {{S::Queued, "queued"},
                                                  {S::Copying, "copying"},
                                                  {S::Cancelling, "cancelling"},
                                                  {S::Finalizing, "finalizing"},
                                                  {S::Completed, "completed"},
                                                  {S::Cancelled, "cancelled"},
                                                  {S::Failed, "failed"}});
}

std::string_view status_name(CopyJobStatus status);

// One record on a job's channel.
struct CopyJobUpdate {
    std::string job_id;
    // A record built without setting this reports a queued job, so later updates must set it.
    CopyJobStatus status = CopyJobStatus::Queued;
    std::uint64_t copied_bytes = 0;
    std::optional<std::string> error;
    std::vector<std::string> cleanup_required_paths;
};

// "error" is null when there is none.
constexpr auto json_record(json::Tag<CopyJobUpdate>) {
    using namespace json;
    using U = CopyJobUpdate;
    return record<U>("CopyJobUpdate", Unknown::Ignore, field("jobId", &U::job_id), field("status", &U::status),
                     field("copiedBytes", &U::copied_bytes), field("error", &U::error),
                     field("cleanupRequiredPaths", &U::cleanup_required_paths));
}

enum class ReplaceMovePathStatus : std::uint8_t { Completed, Failed };

constexpr auto json_enum(json::Tag<ReplaceMovePathStatus>) {
    using S = ReplaceMovePathStatus;
    return json::enumeration<S>("ReplaceMovePathStatus", {{S::Completed, "completed"}, {S::Failed, "failed"}});
}

struct ReplaceMovePathResult {
    // Success is the default; a failure has to be set explicitly, as failed() does.
    ReplaceMovePathStatus status = ReplaceMovePathStatus::Completed;
    std::optional<std::string> error;
    std::vector<std::string> cleanup_required_paths;
    std::vector<std::string> recovery_required_paths;

    // Fills the members by position, so reordering them would break this call. Both path lists
    // start empty; a caller that leaves entries behind must add their paths itself.
    static ReplaceMovePathResult failed(std::string message) {
        return ReplaceMovePathResult{ReplaceMovePathStatus::Failed, std::move(message), {}, {}};
    }
};

// The two lists have separate keys, so the front end can tell paths that need clean-up from paths
// that need recovery.
constexpr auto json_record(json::Tag<ReplaceMovePathResult>) {
    using namespace json;
    using R = ReplaceMovePathResult;
    return record<R>("ReplaceMovePathResult", Unknown::Ignore, field("status", &R::status), field("error", &R::error),
                     field("cleanupRequiredPaths", &R::cleanup_required_paths),
                     field("recoveryRequiredPaths", &R::recovery_required_paths));
}

}  // namespace bc::plugins::files::copy_job
