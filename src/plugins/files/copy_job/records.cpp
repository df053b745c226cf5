#include "plugins/files/copy_job/records.hpp"

#include <array>

namespace bc::plugins::files::copy_job {

std::string_view status_name(CopyJobStatus status) {
    static constexpr std::array<std::string_view, 7> names{"queued",    "copying",   "cancelling", "finalizing",
                                                           "completed", "cancelled", "failed"};
    return names[static_cast<std::size_t>(status)];
}

namespace {

Json copy_records_paths(const std::vector<std::string>& paths) {
    Json out = Json::array();
    for (const auto& path : paths) out.push_back(path);
    return out;
}

}  // namespace

Json write_json(const CopyJobUpdate& update) {
    Json out = Json::object();
    out["jobId"] = update.job_id;
    out["status"] = std::string(status_name(update.status));
    out["copiedBytes"] = update.copied_bytes;
    out["error"] = update.error ? Json(*update.error) : Json(nullptr);
    out["cleanupRequiredPaths"] = copy_records_paths(update.cleanup_required_paths);
    return out;
}

Json write_json(const ReplaceMovePathResult& result) {
    Json out = Json::object();
    out["status"] = result.status == ReplaceMovePathStatus::Completed ? "completed" : "failed";
    out["error"] = result.error ? Json(*result.error) : Json(nullptr);
    out["cleanupRequiredPaths"] = copy_records_paths(result.cleanup_required_paths);
    out["recoveryRequiredPaths"] = copy_records_paths(result.recovery_required_paths);
    return out;
}

}  // namespace bc::plugins::files::copy_job
