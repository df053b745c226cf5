/*
 * Looks up downloads by id in the shared registries and has the engine act on them. A stop, pause
 * or resume copies the record under its mutex, posts a task to the CEF UI thread, calls the engine
 * there without a registry lock, then stores the outcome if the record still exists. The activity
 * questions read the records, and those for one context or profile also read the background
 * queues. Ending a download erases its record and its tab link first, and only then tells the tab
 * side or the background side.
 */
#include "plugins/browser/downloads/controller.hpp"

#include <algorithm>
#include <vector>

#include "plugins/browser/downloads/background.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::downloads::controller {

using meta::DownloadMeta;
using meta::DownloadState;
using state::log_target_controller;

namespace {

enum class Operation { Stop, Pause, Resume };

std::string_view operation_name(Operation op) {
    switch (op) {
        case Operation::Stop: return "stop_download";
        case Operation::Pause: return "pause_download";
        case Operation::Resume: return "resume_download";
    }
    return "stop_download";
}

// Works on the caller's copy, so a new state reaches the registry only through the caller's
// write-back. A record gets its callback from an engine update, so a request that comes earlier
// ends here with a log line.
void apply(Operation op, DownloadMeta& copy) {
    if (!copy.callback) {
        const std::string_view which = op == Operation::Stop ? "stop" : op == Operation::Pause ? "pause" : "resume";
        log::error(log_target_controller, "DownloadMeta::{}: no callback for download '{}'", which,
                   util::text::log_excerpt(copy.id));
        return;
    }
    switch (op) {
        case Operation::Stop: copy.callback->cancel(); return;
        case Operation::Pause:
            // Only what the engine did is stored: Chromium cannot pause.
            if (copy.callback->pause()) {
                copy.state = DownloadState::Pause;
            } else {
                log::warn(log_target_controller, "DownloadMeta::pause: the engine cannot pause download '{}'",
                          util::text::log_excerpt(copy.id));
            }
            return;
        case Operation::Resume:
            if (copy.callback->resume()) {
                copy.state = DownloadState::InProgress;
            } else {
                log::warn(log_target_controller, "DownloadMeta::resume: the engine cannot resume download '{}'",
                          util::text::log_excerpt(copy.id));
            }
            return;
    }
}

// The record is looked up twice: here, to copy it and report an unknown id at once, and again in
// the task, because the download may have ended in between.
void with_meta_on_ui(state::Registries& downloads, Operation op, std::string_view id) {
    std::optional<DownloadMeta> copy;
    {
        auto& metas = downloads.metas;
        std::lock_guard lock(metas.mutex);
        // The lock covers the lookup only. On the UI thread the posted task can run before
        // run_on_cef_ui returns, and it locks this mutex itself.
        if (auto it = metas.value.find(std::string(id)); it != metas.value.end()) copy = it->second;
    }
    if (!copy) {
        log::error(log_target_controller, "{}: no download meta for id '{}'", operation_name(op),
                   util::text::log_excerpt(id, 64));
        return;
    }
    (void)ui_thread::run_on_cef_ui([op, copy = std::move(*copy), weak = downloads.weak_from_this()]() mutable {
        // The task holds no ownership of the registries. If they are gone when it runs, it does
        // nothing, and the engine is not called either.
        const auto live = weak.lock();
        if (!live) return;
        // Kept so that the state is written back only when apply changed it. Otherwise the older
        // copy could overwrite a state that an engine update stored after the copy was made.
        const DownloadState before = copy.state;
        apply(op, copy);
        auto& metas = live->metas;
        std::lock_guard lock(metas.mutex);
        // A plain lookup, not an insert: a download that ended meanwhile must not come back as a
        // record.
        auto it = metas.value.find(copy.id);
        if (it == metas.value.end()) return;
        // A stop leaves the state to the engine's next update.
        if (copy.state != before) it->second.state = copy.state;
        if (!it->second.callback && copy.callback) it->second.callback = copy.callback;
    });
}

// A record counts whatever its state, since a finished one is erased. A background entry counts
// only while one of its three lists holds something. The two mutexes are held one after the other,
// never together.
template <class Match>
bool any_active(state::Registries& downloads, Match match_meta, Match match_owner) {
    {
        auto& metas = downloads.metas;
        std::lock_guard lock(metas.mutex);
        for (const auto& [id, m] : metas.value) {
            if (match_meta(m.context_id, m.profile_id)) return true;
        }
    }
    auto& background = downloads.background;
    std::lock_guard lock(background.mutex);
    for (const auto& [owner, entry] : background.value) {
        if (!match_owner(owner.context_id, owner.profile_id)) continue;
        if (!entry.pending.empty() || !entry.starting.empty() || !entry.active.empty()) return true;
    }
    return false;
}

}  // namespace

void new_download(state::Registries& downloads, std::string_view url, std::string_view context_id,
                  std::string_view profile_id, std::shared_ptr<request_context::RequestContexts> contexts) {
    if (!paths::is_valid_id(context_id) || !paths::is_valid_id(profile_id)) {
        log::warn(log_target_controller, "new_download: invalid context or profile id");
        return;
    }
    if (downloads.services().blocks_new_work()) return;
    background::start_download(downloads, url, state::DownloadOwner{std::string(context_id), std::string(profile_id)},
                               std::move(contexts));
}

void stop_download(state::Registries& downloads, std::string_view id) {
    with_meta_on_ui(downloads, Operation::Stop, id);
}
void pause_download(state::Registries& downloads, std::string_view id) {
    with_meta_on_ui(downloads, Operation::Pause, id);
}
void resume_download(state::Registries& downloads, std::string_view id) {
    with_meta_on_ui(downloads, Operation::Resume, id);
}

// Returns the number of records found, not of queued URLs: with one queued URL and no record the
// answer is 0. Stopped records stay in the map until an engine update ends them.
std::size_t cancel_all_downloads(state::Registries& downloads) {
    std::vector<std::string> ids;
    {
        auto& metas = downloads.metas;
        std::lock_guard lock(metas.mutex);
        for (const auto& [id, m] : metas.value) ids.push_back(id);
    }
    // Runs on collected ids after the lock is released, because stop_download takes the same mutex
    // for each id.
    for (const auto& id : ids) stop_download(downloads, id);
    {
        auto& background = downloads.background;
        std::lock_guard lock(background.mutex);
        for (auto& [owner, entry] : background.value) {
            // Only work that has not become active is dropped. The active list stays, so its owner
            // still counts as busy in any_active.
            entry.pending.clear();
            entry.starting.clear();
        }
    }
    return ids.size();
}

// Only the tab side of the link changes, so download ids stay valid. An old id that no download
// uses changes nothing.
void reassign_tab(state::Registries& downloads, std::string_view old_tab_id, std::string_view new_tab_id) {
    auto& tabs = downloads.tab_by_download;
    std::lock_guard lock(tabs.mutex);
    for (auto& [download, tab] : tabs.value) {
        if (tab == old_tab_id) tab = std::string(new_tab_id);
    }
}

bool has_active_downloads(state::Registries& downloads) {
    // on_before_download holds this mutex from its check for blocked work until the record is
    // stored. Once new work is blocked, a false answer here therefore stays false for tab
    // downloads. Both places lock registration before metas; keep that order.
    std::lock_guard registration(downloads.registration);
    auto& metas = downloads.metas;
    std::lock_guard lock(metas.mutex);
    return !metas.value.empty();
}

// One matcher serves records and background owners, as both pass the context first and the profile
// second.
bool has_active_downloads_for_context(state::Registries& downloads, std::string_view context_id) {
    auto match = [context_id](const std::string& context, const std::string&) { return context == context_id; };
    return any_active(downloads, std::function<bool(const std::string&, const std::string&)>(match),
                      std::function<bool(const std::string&, const std::string&)>(match));
}

bool has_active_downloads_for_profile(state::Registries& downloads, std::string_view profile_id) {
    auto match = [profile_id](const std::string&, const std::string& profile) { return profile == profile_id; };
    return any_active(downloads, std::function<bool(const std::string&, const std::string&)>(match),
                      std::function<bool(const std::string&, const std::string&)>(match));
}

void finish_download(state::Registries& downloads, const DownloadMeta& record) {
    std::optional<DownloadMeta> removed;
    {
        auto& metas = downloads.metas;
        std::lock_guard lock(metas.mutex);
        if (auto it = metas.value.find(record.id); it != metas.value.end()) {
            removed = it->second;  // the index needs the record's keys to erase it
            metas.value.erase(it);
        }
    }
    removed.reset();  // its callback reference goes outside the lock
    // The tab id is moved out so that remove_tab_download runs without the lock. It is the current
    // tab, since reassign_tab rewrites this map.
    std::optional<std::string> tab_id;
    {
        auto& tabs = downloads.tab_by_download;
        std::lock_guard lock(tabs.mutex);
        if (auto it = tabs.value.find(record.id); it != tabs.value.end()) {
            tab_id = std::move(it->second);
            tabs.value.erase(it);
        }
    }
    if (tab_id) {
        downloads.services().remove_tab_download(*tab_id, record.id);
    } else {
        // Without a tab link the download is taken for a background one, and its owner is rebuilt
        // from the record's context and profile.
        background::on_download_finished(downloads, state::DownloadOwner{record.context_id, record.profile_id},
                                         record.id);
    }
}

}  // namespace bc::plugins::browser::downloads::controller
