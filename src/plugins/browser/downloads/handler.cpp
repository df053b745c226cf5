/*
 * Turns the engine's download events into records, status events and cleanup. A download is first
 * admitted or refused, then registered as Pending, and each later update finds its record by
 * profile and engine id, stores the callback and the new state, and reports it. An update that
 * reaches a final state hands the record to the controller, which erases it. The mutexes of the
 * maps are held for map access only, never across a service call, an event or a controller call.
 */
#include "plugins/browser/downloads/handler.hpp"

#include <algorithm>

#include "platform/os/fs/names.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/events/events.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url/url.hpp"

namespace bc::plugins::browser::downloads::handler {

namespace cef = platform::cef;
using meta::DownloadMeta;
using meta::DownloadState;
using state::log_target_handler;

namespace {

// Counts the tab's links, which exist from registration until finish_download, so a paused
// download still takes up a place.
std::size_t tab_download_count(state::Registries& downloads, const std::string& tab_id) {
    auto& tabs = downloads.tab_by_download;
    std::lock_guard lock(tabs.mutex);
    return static_cast<std::size_t>(
        std::count_if(tabs.value.begin(), tabs.value.end(), [&](const auto& e) { return e.second == tab_id; }));
}

// Updates can still arrive when the tab's owner is no longer known. The profile is then taken from
// a record linked to the tab. The ids are collected first, so the tab and record mutexes are never
// held together.
std::optional<std::string> resolve_tab_profile(state::Registries& downloads, const std::string& tab_id) {
    if (auto owner = downloads.services().tab_owner(tab_id)) return owner->profile_id;
    std::vector<std::string> ids;
    {
        auto& tabs = downloads.tab_by_download;
        std::lock_guard lock(tabs.mutex);
        for (const auto& [download, tab] : tabs.value) {
            if (tab == tab_id) ids.push_back(download);
        }
    }
    auto& metas = downloads.metas;
    std::lock_guard lock(metas.mutex);
    for (const auto& id : ids) {
        if (auto it = metas.value.find(id); it != metas.value.end()) return it->second.profile_id;
    }
    return std::nullopt;
}

// "file_name" of the event: the finished file's own name when it has one.
std::string event_file_name(const DownloadMeta& record, DownloadState state, const std::string& full_path) {
    // A finished file may have another name than the suggested one: "x.bin" saved as "/d/x
    // (1).bin" is reported as "x (1).bin". Before the end, or without a path, the record's name is
    // used.
    if (state != DownloadState::Finished || full_path.empty()) return record.file_name;
    const auto slash = full_path.rfind('/');
    std::string last = slash == std::string::npos ? full_path : full_path.substr(slash + 1);
    // Falls back for a path that ends in a slash and for a name that is not valid UTF-8.
    if (last.empty() || !util::text::is_valid_utf8(last)) return record.file_name;
    return last;
}

void emit_download_status(const state::Registries& downloads, const DownloadMeta& record, DownloadState state,
                          const cef::DownloadItem& item) {
    const auto app = downloads.application();
    if (!app) {
        log::error(log_target_handler, "emit_download_status: APP_HANDLE is not set");
        return;
    }
    const std::string full_path = item.full_path();
    events::EventDownloadStatus data;
    data.id = record.id;
    data.url = item.url();
    data.context = record.context_id;
    data.file_name = event_file_name(record, state, full_path);
    data.full_path = full_path;
    data.percent = item.percent_complete();
    data.received_bytes = item.received_bytes();
    data.total_bytes = item.total_bytes();
    data.download_speed = item.current_speed();
    data.completed_at = events::completed_at(state, item.end_time());
    data.state = state;
    (void)events::emit(app, events::ok_event<events::DownloadStatus>(std::move(data)));
}

}  // namespace

// Only decides; nothing is registered here. The checks go from the whole application to the tab's
// kind and then to its number of downloads.
bool TabDownloadHandler::can_download(const cef::RefPtr<cef::Browser>& browser, std::string_view url,
                                      std::string_view method) {
    (void)browser, (void)url, (void)method;
    const auto services = m_downloads->services();
    if (services.blocks_new_work()) {
        log::warn(log_target_handler,
                  "TabDownloadHandler::can_download: download blocked because the application is shutting down or "
                  "installing an update");
        return false;
    }
    const std::string tab_id = m_tab_id();
    if (services.is_agent_read(tab_id)) {
        log::debug(log_target_handler,
                   "TabDownloadHandler::can_download: download blocked for temporary agent tab '{}'", tab_id);
        return false;
    }
    // A tab that already has max_tab_downloads links is refused, so the limit itself can be
    // reached but not passed by this check.
    if (tab_download_count(*m_downloads, tab_id) >= max_tab_downloads) {
        log::warn(log_target_handler, "TabDownloadHandler::can_download: tab '{}' already runs {} downloads",
                  util::text::log_excerpt(tab_id), max_tab_downloads);
        return false;
    }
    return true;
}

bool TabDownloadHandler::on_before_download(const cef::RefPtr<cef::Browser>& browser,
                                            const cef::RefPtr<cef::DownloadItem>& item, std::string_view suggested_name,
                                            const cef::RefPtr<cef::BeforeDownloadCallback>& callback) {
    (void)browser, (void)callback;
    if (!item || suggested_name.empty()) {
        log::error(log_target_handler, "TabDownloadHandler::on_before_download: missing parameters");
        return false;
    }
    const auto services = m_downloads->services();
    // Held until the record is stored, and taken before the check for blocked work. Without it the
    // exit could block new work, hear from has_active_downloads that nothing runs, and a record
    // could still appear afterwards.
    std::lock_guard registration(m_downloads->registration);
    const std::string tab_id = m_tab_id();
    if (services.blocks_new_work()) {
        log::warn(log_target_handler, "TabDownloadHandler::on_before_download: download rejected during shutdown");
        return true;  // the callback never runs: the download gets no target
    }
    const auto owner = services.tab_owner(tab_id);
    if (!owner) {
        log::error(log_target_handler, "TabDownloadHandler::on_before_download: tab '{}' not found",
                   util::text::log_excerpt(tab_id));
        return false;
    }
    // The tab's own context comes first, then the active one, and last the profile id. A tab of p1
    // with no context of its own and none active gets the context "p1".
    std::string context =
        owner->context_id ? *owner->context_id : services.active_context().value_or(owner->profile_id);
    auto record = DownloadMeta::make(item->id(), owner->profile_id, std::move(context), DownloadState::Pending,
                                     std::string(suggested_name));
    // The record goes into metas last, because updates find a download there. Were it visible
    // before its tab link, a quick final update could take it for a background download in
    // finish_download.
    services.register_tab_download(tab_id, record.id);
    {
        auto& tabs = m_downloads->tab_by_download;
        std::lock_guard lock(tabs.mutex);
        tabs.value[record.id] = tab_id;
    }
    {
        auto& metas = m_downloads->metas;
        std::lock_guard lock(metas.mutex);
        const std::string id = record.id;
        metas.value.insert_or_assign(id, std::move(record));
    }
    return false;
}

void TabDownloadHandler::on_download_updated(const cef::RefPtr<cef::Browser>& browser,
                                             const cef::RefPtr<cef::DownloadItem>& item,
                                             const cef::RefPtr<cef::DownloadItemCallback>& callback) {
    (void)browser;
    if (!item || !callback) {
        log::error(log_target_handler, "TabDownloadHandler::on_download_updated: missing parameters");
        return;
    }
    const std::string tab_id = m_tab_id();
    // Without a profile the record cannot be looked up, because engine ids are matched within a
    // profile only.
    const auto profile = resolve_tab_profile(*m_downloads, tab_id);
    if (!profile) {
        log::warn(log_target_handler,
                  "TabDownloadHandler::on_download_updated: no profile for tab '{}', dropping update",
                  util::text::log_excerpt(tab_id));
        return;
    }
    handle_download_updated(*m_downloads, *profile, item, callback);
}

// Applies one engine update to the record. Unlike the handler method it accepts a null callback.
// It works on a copy of the record and looks the map entry up again for each write, because
// another thread may change or erase it in between.
void handle_download_updated(state::Registries& downloads, std::string_view profile_id,
                             const cef::RefPtr<cef::DownloadItem>& item,
                             const cef::RefPtr<cef::DownloadItemCallback>& callback) {
    if (!item) return;
    const auto internal_id = item->id();
    auto record = downloads.meta_by_internal(profile_id, internal_id);
    if (!record) {
        // While new work is blocked, an unknown download is one whose registration was refused, so
        // it is cancelled. Otherwise the update may just have come before the registration, and it
        // is ignored.
        if (downloads.services().blocks_new_work()) {
            if (callback) callback->cancel();
        } else {
            log::debug(log_target_handler,
                       "handle_download_updated: no meta for internal_id {} of profile '{}' (early update)",
                       internal_id, profile_id);
        }
        return;
    }
    DownloadState stored = record->state;
    {
        auto& metas = downloads.metas;
        std::lock_guard lock(metas.mutex);
        auto it = metas.value.find(record->id);
        if (it != metas.value.end()) {
            // The first callback is kept. From here on the controller can stop, pause or resume
            // the download.
            if (!it->second.callback) it->second.callback = callback;
            // Read again under the lock, since a pause or resume may have changed the state after
            // the lookup.
            stored = it->second.state;
        }
    }
    // No target path yet. A Pending record stays Pending and sends no status event; only a
    // cancelled item ends it. A record that is already past Pending goes on below with its current
    // state.
    if (item->full_path().empty()) {
        auto again = downloads.meta_by_internal(profile_id, internal_id);
        if (!again) return;
        if (again->state == DownloadState::Pending) {
            if (meta::download_state(*item, DownloadState::Pending) == DownloadState::Cancel) {
                // Must come before finish_download, which erases the tab link this report reads.
                report_download_only_tab(downloads, again->id);
                controller::finish_download(downloads, *again);
            }
            return;
        }
        stored = again->state;
    }
    DownloadState next = meta::download_state(*item, stored);
    // download_state keeps Pending when that was the previous state, so a record that now has a
    // path would never move on. Asked again without a previous state, a complete item gives
    // Finished.
    if (next == DownloadState::Pending) next = meta::download_state(*item, std::nullopt);
    {
        auto& metas = downloads.metas;
        std::lock_guard lock(metas.mutex);
        if (auto it = metas.value.find(record->id); it != metas.value.end()) it->second.state = next;
    }
    record->state = next;

    const std::string url = item->url();
    // Hiding affects the status event only. The state is stored, and the tab report and the
    // cleanup still run.
    bool hidden = false;
    if (url.empty()) {
        log::warn(log_target_handler,
                  "is_chrome_web_store_extension_download: empty download URL, cannot classify — treating as a "
                  "regular (visible) download");
    } else if (is_store_package(downloads.services(), url)) {
        log::debug(log_target_handler,
                   "emit_download_status: Chrome Web Store extension detected, skipping frontend event (url: {})", url);
        hidden = true;
    }
    if (!hidden) emit_download_status(downloads, *record, next, *item);
    // The stored state is the one before this update, so the report comes when the download leaves
    // Pending. The next update finds InProgress stored and does not report again.
    if (stored == DownloadState::Pending && (next == DownloadState::InProgress || next == DownloadState::Finished)) {
        report_download_only_tab(downloads, record->id);
    }
    // Final states end the record. This comes last because the event and the tab report above
    // still need the record and its tab link.
    if (next == DownloadState::Cancel || next == DownloadState::Finished || next == DownloadState::Error) {
        log::info(log_target_handler, "handle_download_updated: finishing download '{}' (state {})", record->id,
                  meta::state_name(next));
        controller::finish_download(downloads, *record);
    }
}

void report_download_only_tab(state::Registries& downloads, std::string_view download_id) {
    std::optional<std::string> tab_id;
    {
        auto& tabs = downloads.tab_by_download;
        std::lock_guard lock(tabs.mutex);
        if (auto it = tabs.value.find(std::string(download_id)); it != tabs.value.end()) tab_id = it->second;
    }
    // Background downloads have no tab link and end here.
    if (!tab_id) return;
    if (!downloads.services().should_report_download_only(*tab_id)) return;
    log::info(log_target_handler, "report_download_only_tab: tab '{}' was opened for a download only", *tab_id);
    const auto app = downloads.application();
    if (!app) return;
    (void)events::emit(app, events::ok_event<events::DownloadOnlyTabEvent>(events::EventDownloadOnlyTabData{*tab_id}));
}

// An empty name counts as blank too, because all_of is true for an empty range. The range from tab
// to carriage return covers the ASCII line and tab characters without depending on the locale.
bool blank_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string filename_from_url(std::string_view url) {
    // Cut at the query first, so that a slash inside it is not taken for a path separator. Without
    // a '?' the whole URL is kept.
    std::string_view part = url.substr(0, url.find('?'));
    if (const auto slash = part.rfind('/'); slash != std::string_view::npos) part = part.substr(slash + 1);
    if (blank_name(part)) return "download";
    return std::string(part);
}

platform::os::fs::FsResult<std::string> unique_filename(std::string_view folder, std::string_view name) {
    // The name is made safe first, so the search for a free one tests the name that will really be
    // used.
    return platform::os::fs::first_free_name(folder, platform::os::fs::safe_file_name(name));
}

bool is_store_package(const state::Services& services, std::string_view url) {
    // Without a configured host or an extension manager nothing is hidden. The host is tested
    // first, so the manager is not asked when there is none.
    if (services.store_package_host.empty() || !services.extension_manager_present()) return false;
    // Compares the parsed form of the URL, not its raw text. A URL that cannot be parsed counts as
    // a regular, visible download.
    const auto normal = relaunch::url::web_address(url);
    if (!normal) return false;
    auto host = services.store_package_host;
    // The parsed URL has a lowercase host, so the configured one is lowered to match. The unsigned
    // char parameter matters, since tolower is undefined for negative values other than EOF.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string prefix = "https://" + host + "/crx/blobs";
    if (!normal->starts_with(prefix)) return false;
    // The path part must end after "blobs". "/crx/blobs/abc" continues with '/' and matches,
    // "/crx/blobsx" continues with 'x' and does not, and a URL that ends exactly at the prefix
    // gives '\0' and matches.
    const char after = normal->size() > prefix.size() ? (*normal)[prefix.size()] : '\0';
    return after == '/' || after == '\0' || after == '?' || after == '#';
}

}  // namespace bc::plugins::browser::downloads::handler
