/*
 * Each pass asks the worker for fresh requests and takes the groups in turn: a group's GETs run
 * together, but their answers are awaited and applied in request order, and the next group is sent
 * only after that. Trouble with one table clears all_live, leaves a line and lets the other tables
 * go on; only a failed preparation ends a pass. until_live repeats passes, so a table left behind
 * gets its next chance with newly prepared requests.
 */
#include "plugins/db/sync/read_loop/read_loop.hpp"

#include <future>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace bc::plugins::db::sync::testing {

Result<ReadPassReport> TestReadLoop::pass() {
    auto groups = BC_TRY(worker::request_prepare_sync_read_groups(m_sender, m_user_id));
    ReadPassReport report;
    // A pass without groups has read nothing, so it starts as not live; otherwise until_live would
    // take it for success.
    report.all_live = !groups.empty();
    for (const auto& group : groups) {
        report.groups.emplace_back();
        for (const auto& request : group) report.groups.back().push_back(request.table_key);
    }
    for (const auto& group : groups) {
        std::vector<std::future<std::expected<ShapeResponse, SyncTransportError>>> answers;
        for (const auto& request : group) {
            // The request is copied into the task, while the transport is shared by all tasks of
            // the group. A future from std::async waits in its destructor, so no GET outlives its
            // group.
            answers.push_back(std::async(std::launch::async, [this, request] { return m_transport.get_shape(request); }));
        }
        for (std::size_t i = 0; i < group.size(); ++i) {
            const std::string& key = group[i].table_key;
            auto answer = answers[i].get();
            if (!answer) {
                report.all_live = false;
                const auto& error = answer.error();
                report.lines.push_back(fmt::format("{} {}: {}", key, transport_error_kind(error), error.message));
                const bool refetch = error.kind == SyncTransportErrorKind::MustRefetch;
                auto marked = worker::request_mark_sync_shape_state(
                    m_sender, {.user_id = m_user_id,
                               .shape_key = key,
                               .status = refetch ? "must_refetch" : "error",
                               .last_error = error.message});
                // A failed mark adds a second line for the same table and does not end the pass.
                if (!marked) report.lines.push_back(fmt::format("{} mark failed: {}", key, marked.error().to_string()));
                continue;
            }
            auto applied = worker::request_apply_sync_shape_response(
                m_sender, {.user_id = m_user_id, .table_key = key, .response = std::move(*answer)});
            if (!applied) {
                report.all_live = false;
                report.lines.push_back(fmt::format("{} apply failed: {}", key, applied.error().to_string()));
                continue;
            }
            if (auto* done = std::get_if<ShapeApplied>(&*applied)) {
                const auto& r = done->result;
                // An answer can be applied and still leave the shape behind, such as one page of a
                // longer snapshot; that is no error, only a reason for another pass.
                if (r.status != ShapeApplyStatus::Live) report.all_live = false;
                report.lines.push_back(fmt::format("{} applied={} deleted={} skipped={} ownEchoes={} status={}", key,
                                                   r.applied, r.deleted, r.skipped, r.own_echoes,
                                                   shape_apply_status_name(r.status)));
            } else if (auto* refetch = std::get_if<RefetchRequested>(&*applied)) {
                report.all_live = false;
                report.lines.push_back(fmt::format("{} refetch: {}", key, refetch->message));
            } else {
                report.all_live = false;
                report.lines.push_back(
                    fmt::format("{} recovery failed: {}", key, std::get<RecoveryFailed>(*applied).message));
            }
        }
    }
    return report;
}

Result<std::vector<ReadPassReport>> TestReadLoop::until_live(int max_passes) {
    std::vector<ReadPassReport> reports;
    for (int n = 0; n < max_passes; ++n) {
        reports.push_back(BC_TRY(pass()));
        if (reports.back().all_live) return reports;
    }
    std::string last;
    for (const auto& line : reports.back().lines) last += "\n  " + line;
    return fail("the shapes were not all live after {} passes; the last:{}", max_passes, last);
}

}  // namespace bc::plugins::db::sync::testing
