/*
 * Carries tabless downloads through one hidden browser per owner. The owner's entry keeps URLs as
 * pending until a browser exists, then as starting, and finally a record id as active once the
 * target is chosen. start_download queues and spawns, on_after_created feeds the browser, and
 * close_browser begins the close that on_before_close completes or turns into a respawn. Entries
 * are read and changed under the background mutex; where the registration mutex is needed too, it
 * is taken first. Work posted to the UI thread may run late, so it looks at the state again.
 */
#include "plugins/browser/downloads/background.hpp"

#include <algorithm>

#include "platform/cef/engine.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/downloads/handler.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url/url.hpp"

namespace bc::plugins::browser::downloads::background {

namespace cef = platform::cef;
using meta::DownloadMeta;
using state::DownloadOwner;
using state::log_target_background;

namespace {

// Cuts bytes up to 0x20, which covers blanks, tabs, line breaks and other control characters, from
// both ends. The result is a view into the input and must not outlive it.
std::string_view trimmed(std::string_view s) {
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative and
    // be cut as well.
    auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!s.empty() && outside(s.front())) s.remove_prefix(1);
    while (!s.empty() && outside(s.back())) s.remove_suffix(1);
    return s;
}

// The scheme before the first ":", lower case; empty when there is none.
std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

// Removes the owner's entry; the waiters of the exit are woken when asked.
void remove_entry(state::Registries& downloads, const DownloadOwner& owner, bool wake) {
    // The entry is moved out of the map and destroyed at the end of the function, so its engine
    // references are let go after the mutex is released.
    std::optional<state::BackgroundBrowser> gone;
    {
        auto& background = downloads.background;
        std::lock_guard lock(background.mutex);
        if (auto it = background.value.find(owner); it != background.value.end()) {
            gone = std::move(it->second);
            background.value.erase(it);
        }
    }
    if (wake) downloads.services().notify_browser_gone();
}

// Runs on the UI thread: now when there, else posted. False when refused.
bool on_ui(runtime::Task task) { return ui_thread::run_on_cef_ui(std::move(task)); }

}  // namespace

std::optional<std::string> normalised_download_url(std::string_view input) {
    // Measured before trimming, so surrounding blanks count; exactly 2097152 bytes still pass.
    // Being first, it also bounds the work of the scans below.
    if (input.size() > max_url_bytes) {
        log::warn(log_target_background, "background::start_download: refusing an over-long url ({} bytes)",
                  input.size());
        return std::nullopt;
    }
    const auto url = trimmed(input);
    const std::string scheme = scheme_of(url);
    if (scheme.empty()) {
        log::warn(log_target_background, "background::start_download: invalid download URL");
        return std::nullopt;
    }
    // A data URL carries its content, so it is not put through web-address normalisation, only
    // trimmed and checked for UTF-8.
    if (scheme == "data") {
        if (!util::text::is_valid_utf8(url)) {
            log::warn(log_target_background, "background::start_download: invalid download URL");
            return std::nullopt;
        }
        return std::string(url);
    }
    if (scheme != "http" && scheme != "https") {
        // The scheme can be nearly as long as the URL itself, hence the short excerpt.
        log::warn(log_target_background, "background::start_download: refusing a {} url",
                  util::text::log_excerpt(scheme, 32));
        return std::nullopt;
    }
    auto normal = relaunch::url::web_address(url);
    if (!normal) {
        log::warn(log_target_background, "background::start_download: invalid download URL");
        return std::nullopt;
    }
    return normal;
}

// Decides under the locks and acts after they are released. StartNow hands the URL to a live
// browser, Spawn makes the owner's first one, and Wait leaves the URL in pending for a browser
// that is being made or for the respawn after a close.
void start_download(state::Registries& downloads, std::string_view input, const DownloadOwner& owner,
                    ContextsRef contexts) {
    const auto normal = normalised_download_url(input);
    if (!normal) return;
    const std::string& url = *normal;
    enum class Decision { Wait, StartNow, Spawn } decision = Decision::Wait;
    cef::RefPtr<cef::Browser> browser;
    {
        // Held from the shutdown check until the URL is queued, so code taking the same mutex sees
        // either a refusal or the queued URL, never a state between them.
        std::lock_guard registration(downloads.registration);
        if (downloads.services().blocks_new_work()) {
            log::warn(log_target_background, "background::start_download: download rejected during shutdown");
            return;
        }
        bool closing = false;
        {
            auto& background = downloads.background;
            std::lock_guard lock(background.mutex);
            // Creates the entry for a new owner, so size counts the owner before any browser
            // exists.
            auto& entry = background.value[owner];
            closing = entry.closing;
            if (entry.browser && !entry.closing) {
                entry.starting.push_back(url);
                browser = entry.browser;
                decision = Decision::StartNow;
            } else {
                // Only the URL that finds pending empty spawns. If A, B and C arrive before the
                // browser exists, A spawns it, B and C wait, and on_after_created takes all three.
                const bool first = entry.pending.empty();
                entry.pending.push_back(url);
                // A closing entry does not spawn here: on_before_close finds the pending URL and
                // makes the next browser.
                if (!entry.browser && !entry.closing && first) decision = Decision::Spawn;
            }
        }
        if (closing) {
            log::warn(log_target_background, "background::start_download: browser for {} is closing, queueing",
                      util::text::log_excerpt(owner.display()));
        }
    }
    if (decision == Decision::StartNow) {
        // The task holds the registries weakly and owns copies of the rest, since it may run after
        // this call has returned.
        const bool posted = on_ui([weak = downloads.weak_from_this(), browser, owner, url] {
            if (const auto live = weak.lock()) start_on_ui(*live, browser, owner, url);
        });
        // The URL is already in starting. Left there after a refused post, it would keep the
        // browser from ever counting as idle.
        if (!posted) {
            cancel_starting(downloads, owner, url);
            close_browser(downloads, owner, true);
        }
    } else if (decision == Decision::Spawn) {
        const bool posted = on_ui([weak = downloads.weak_from_this(), owner, contexts = std::move(contexts)] {
            if (const auto live = weak.lock()) spawn(*live, owner, contexts);
        });
        // Drops the entry with its queue; otherwise later URLs would find pending filled and wait
        // for a browser no one is making.
        if (!posted) remove_entry(downloads, owner, false);
    }
}

void start_on_ui(state::Registries& downloads, const cef::RefPtr<cef::Browser>& browser, const DownloadOwner& owner,
                 const std::string& url) {
    // The browser was chosen on the calling thread and may have closed since, so it is tested
    // again before its host is used.
    cef::RefPtr<cef::BrowserHost> host = browser && browser->is_valid() ? browser->host() : nullptr;
    if (downloads.services().blocks_new_work() || !host) {
        log::warn(log_target_background, "background::start_download: browser is unavailable; download rejected");
        // Withdrawn before the close request, because an idle-only close does nothing while a URL
        // is still in starting.
        cancel_starting(downloads, owner, url);
        close_browser(downloads, owner, true);
        return;
    }
    // The URL stays in starting until finish_starting sees a download item for it, which keeps the
    // browser open meanwhile.
    host->start_download(url);
}

// Gets the profile's request context, then makes a browser view and a window to hold it. The
// browser itself reaches the entry through on_after_created. A failure on the way removes the
// entry along with the URLs waiting in it.
void spawn(state::Registries& downloads, const DownloadOwner& owner, const ContextsRef& contexts) {
    const bool posted = contexts->with_profile(owner.profile_id, [weak = downloads.weak_from_this(), owner,
                                                                  contexts](request_context::ContextRef context) {
        const auto live = weak.lock();
        if (!live) return;
        // The callback may run after spawn has returned, so the name is bound anew to the
        // registries that `live` keeps alive until the callback ends.
        auto& downloads = *live;
        if (!context) {
            log::error(log_target_background,
                       "background::spawn: no request context for {}, dropping queued download(s)",
                       util::text::log_excerpt(owner.display()));
            remove_entry(downloads, owner, false);
            return;
        }
        // Asked again because the exit may have begun while the context was being obtained.
        if (downloads.services().blocks_new_work()) {
            remove_entry(downloads, owner, false);
            return;
        }
        auto client = cef::make_ref<BackgroundDownloadClient>(weak, owner, contexts);
        auto view = cef::cef_browser_view_create(client, "about:blank", cef::BrowserSettings{}, context, nullptr);
        if (!view) {
            log::error(log_target_background, "background::spawn: browser_view_create returned None for {}",
                       util::text::log_excerpt(owner.display()));
            remove_entry(downloads, owner, false);
            return;
        }
        // The delegate carries the view and puts it into the window in on_window_created.
        auto window = cef::cef_window_create_top_level(cef::make_ref<BackgroundWindowDelegate>(weak, owner, view));
        if (!window) {
            log::error(log_target_background, "background::spawn: window_create_top_level returned None for {}",
                       util::text::log_excerpt(owner.display()));
            // The browser may already exist although the window failed. Its reference is taken
            // before the entry goes, as the entry is where it is kept; on_before_close then finds
            // no entry and returns.
            cef::RefPtr<cef::Browser> made;
            {
                auto& background = downloads.background;
                std::lock_guard lock(background.mutex);
                if (auto it = background.value.find(owner); it != background.value.end()) made = it->second.browser;
            }
            remove_entry(downloads, owner, false);
            if (made) {
                if (auto host = made->host()) host->close_browser(true);
            }
        }
    });
    if (!posted) remove_entry(downloads, owner, false);
}

void cancel_starting(state::Registries& downloads, const DownloadOwner& owner, std::string_view url) {
    auto& background = downloads.background;
    std::lock_guard lock(background.mutex);
    auto it = background.value.find(owner);
    if (it == background.value.end()) return;
    auto& starting = it->second.starting;
    // Removes a single occurrence, so a URL queued twice keeps its other copy.
    if (auto at = std::find(starting.begin(), starting.end(), url); at != starting.end()) starting.erase(at);
}

// Takes the queued URL that a download item came from out of starting. An owner without an entry,
// or an item whose URLs match nothing queued, leaves the queue unchanged.
void finish_starting(state::Registries& downloads, const DownloadOwner& owner, const cef::DownloadItem& item) {
    // Brings the item's URLs into the form normalised_download_url queues, so that plain string
    // comparison works; a URL that cannot be brought into it is skipped without a log line.
    auto normal = [](const std::string& u) -> std::optional<std::string> {
        if (u.empty() || u.size() > max_url_bytes) return std::nullopt;
        if (scheme_of(u) == "data") return u;
        return relaunch::url::web_address(u);
    };
    const auto url = normal(item.url());
    const auto original = normal(item.original_url());
    auto& background = downloads.background;
    std::lock_guard lock(background.mutex);
    auto it = background.value.find(owner);
    if (it == background.value.end()) return;
    auto& entry = it->second;
    // One item comes here from on_before_download and again from its updates, and only the first
    // visit counts. With starting holding A twice, item 1 removes one A, its later updates remove
    // nothing, and item 2 removes the other.
    if (!entry.seen_internal_ids.insert(item.id()).second) return;
    auto& starting = entry.starting;
    // The address before redirects is tried first, as that is what was queued. If A redirects to B
    // and both are queued, the item from A must not use up B's place.
    for (const auto& candidate : {original, url}) {
        if (!candidate) continue;
        if (auto at = std::find(starting.begin(), starting.end(), *candidate); at != starting.end()) {
            starting.erase(at);
            return;
        }
    }
}

void on_download_finished(state::Registries& downloads, const DownloadOwner& owner, std::string_view download_id) {
    {
        auto& background = downloads.background;
        std::lock_guard lock(background.mutex);
        if (auto it = background.value.find(owner); it != background.value.end()) {
            // Must precede the close request, since a remaining active id would make the entry
            // count as busy.
            std::erase(it->second.active, download_id);
        }
    }
    close_browser(downloads, owner, true);
}

// With only_if_idle, closes only an entry that has nothing pending, starting or active and is not
// closing yet; without it, running downloads do not hold the close back. The entry of an existing
// browser stays in the map until on_before_close.
void close_browser(state::Registries& downloads, const DownloadOwner& owner, bool only_if_idle) {
    cef::RefPtr<cef::Browser> browser;
    {
        auto& background = downloads.background;
        std::unique_lock lock(background.mutex);
        auto it = background.value.find(owner);
        if (it == background.value.end()) return;
        auto& entry = it->second;
        if (only_if_idle &&
            (entry.closing || !entry.pending.empty() || !entry.starting.empty() || !entry.active.empty())) {
            return;
        }
        entry.closing = true;
        // Without a browser in the entry there is no close to wait for, so the entry goes now and
        // the waiters are told. A browser still being made finds no entry in on_after_created and
        // is closed there.
        if (!entry.browser) {
            // Moved out before the erase, because `entry` refers into the map and is invalid
            // afterwards.
            auto gone = std::move(entry);
            background.value.erase(it);
            // Released early so that the notification and the end of `gone` both happen outside
            // the mutex.
            lock.unlock();
            downloads.services().notify_browser_gone();
            return;
        }
        browser = entry.browser;
    }
    log::debug(log_target_background, "background::close_browser: closing download browser for {}", owner.display());
    (void)on_ui([browser] {
        // In CEF, true forces the close, so the page cannot hold it up with an unload prompt.
        if (auto host = browser->host()) host->close_browser(true);
    });
}

void close_all_for_exit(state::Registries& downloads) {
    // The owners are copied first: close_browser locks the same mutex and may erase from the map
    // being walked.
    std::vector<DownloadOwner> owners;
    {
        auto& background = downloads.background;
        std::lock_guard lock(background.mutex);
        for (const auto& [owner, entry] : background.value) owners.push_back(owner);
    }
    for (const auto& owner : owners) close_browser(downloads, owner, false);
}

std::size_t size(state::Registries& downloads) {
    auto& background = downloads.background;
    std::lock_guard lock(background.mutex);
    return background.value.size();
}

// ---- the engine-facing objects ----------------------------------------------------

cef::RefPtr<cef::DownloadHandler> BackgroundDownloadClient::get_download_handler() {
    // A new handler for each request is enough, since handlers keep no progress of their own and
    // meet in the owner's entry.
    return cef::make_ref<BackgroundDownloadHandler>(m_downloads, m_owner);
}

cef::RefPtr<cef::LifeSpanHandler> BackgroundDownloadClient::get_life_span_handler() {
    return cef::make_ref<BackgroundLifeSpanHandler>(m_downloads, m_owner, m_contexts);
}

// Chooses the target file, stores the record and lets the download go on. The paths that refuse a
// valid item return true without running the callback, after taking its URL out of starting and
// asking for an idle close.
bool BackgroundDownloadHandler::on_before_download(const cef::RefPtr<cef::Browser>& browser,
                                                   const cef::RefPtr<cef::DownloadItem>& item,
                                                   std::string_view suggested_name,
                                                   const cef::RefPtr<cef::BeforeDownloadCallback>& callback) {
    (void)browser;
    if (!item || suggested_name.empty() || !callback) {
        log::error(log_target_background, "BackgroundDownloadHandler::on_before_download: missing parameters");
        return false;
    }
    const auto live = m_downloads.lock();
    if (!live) return false;
    auto& downloads = *live;
    auto folder = paths::context_downloads_path(m_owner.context_id);
    if (!folder) {
        log::error(log_target_background, "BackgroundDownloadHandler::on_before_download: {}", folder.error().detail());
        finish_starting(downloads, m_owner, *item);
        close_browser(downloads, m_owner, true);
        return true;
    }
    // A blank suggestion is replaced by a name from the URL; unique_filename then makes it one
    // that is free in the folder.
    const std::string proposed =
        handler::blank_name(suggested_name) ? handler::filename_from_url(item->url()) : std::string(suggested_name);
    auto name = handler::unique_filename(folder->string(), proposed);
    if (!name) {
        log::error(log_target_background, "BackgroundDownloadHandler::on_before_download: no free name in {}: {}",
                   folder->string(), name.error().message);
        finish_starting(downloads, m_owner, *item);
        close_browser(downloads, m_owner, true);
        return true;
    }
    auto record = DownloadMeta::make(item->id(), m_owner.profile_id, m_owner.context_id,
                                     meta::download_state(*item, std::nullopt), *name);
    const std::string target = (*folder / *name).string();
    {
        // Keeps the shutdown check and the storing of the record together, as start_download does
        // for queueing. It is a unique_lock so that the refusing path can release it before
        // close_browser.
        std::unique_lock registration(downloads.registration);
        finish_starting(downloads, m_owner, *item);
        if (downloads.services().blocks_new_work()) {
            registration.unlock();
            close_browser(downloads, m_owner, true);
            log::warn(log_target_background,
                      "BackgroundDownloadHandler::on_before_download: download rejected during shutdown");
            return true;
        }
        {
            auto& background = downloads.background;
            std::lock_guard lock(background.mutex);
            if (auto it = background.value.find(m_owner); it != background.value.end()) {
                // The active id takes over from the starting URL in keeping the browser from
                // counting as idle.
                it->second.active.push_back(record.id);
            }
        }
        auto& metas = downloads.metas;
        std::lock_guard lock(metas.mutex);
        // Copied first, so that the key does not depend on a record being moved in the same call.
        const std::string id = record.id;
        metas.value.insert_or_assign(id, std::move(record));
    }
    // Runs with the locks released and the record already in metas, so updates that follow have a
    // record to find. False asks for no save dialog.
    callback->cont(util::text::to_valid_utf8(target), false);
    return true;
}

void BackgroundDownloadHandler::on_download_updated(const cef::RefPtr<cef::Browser>& browser,
                                                    const cef::RefPtr<cef::DownloadItem>& item,
                                                    const cef::RefPtr<cef::DownloadItemCallback>& callback) {
    (void)browser;
    if (!item || !callback) {
        log::error(log_target_background, "BackgroundDownloadHandler::on_download_updated: missing parameters");
        return;
    }
    const auto live = m_downloads.lock();
    if (!live) return;
    auto& downloads = *live;
    // Also covers an item that ended before a target was chosen and so still has its URL in
    // starting. While a record id is in active, the close request does nothing.
    if (!item->is_in_progress()) {
        finish_starting(downloads, m_owner, *item);
        close_browser(downloads, m_owner, true);
    }
    handler::handle_download_updated(downloads, m_owner.profile_id, item, callback);
}

void BackgroundLifeSpanHandler::on_after_created(const cef::RefPtr<cef::Browser>& browser) {
    if (!browser) {
        log::error(log_target_background, "BackgroundLifeSpanHandler::on_after_created: browser is None");
        return;
    }
    const auto live = m_downloads.lock();
    if (!live) return;
    auto& downloads = *live;
    log::debug(log_target_background, "BackgroundLifeSpanHandler::on_after_created: download browser for {}",
               m_owner.display());
    std::vector<std::string> taken;
    {
        auto& background = downloads.background;
        std::lock_guard lock(background.mutex);
        auto it = background.value.find(m_owner);
        if (it == background.value.end()) {
            // Removed meanwhile: the browser has no one to serve.
            if (auto host = browser->host()) host->close_browser(true);
            return;
        }
        auto& entry = it->second;
        entry.browser = browser;
        // Setting the browser and moving the queue happen under one lock: the entry never looks
        // idle in between, and a URL arriving afterwards goes straight to the browser.
        taken.swap(entry.pending);
        entry.starting.insert(entry.starting.end(), taken.begin(), taken.end());
    }
    // Done without the mutex, because start_on_ui can call cancel_starting and close_browser,
    // which lock it.
    for (const auto& url : taken) start_on_ui(downloads, browser, m_owner, url);
}

// Ends the entry of a closed browser, or keeps it for another one when URLs came in during the
// close. For example, B requested while the browser that served A is closing sits in pending and
// causes the respawn.
void BackgroundLifeSpanHandler::on_before_close(const cef::RefPtr<cef::Browser>& browser) {
    if (!browser) return;
    const auto live = m_downloads.lock();
    if (!live) return;
    auto& downloads = *live;
    log::debug(log_target_background, "BackgroundLifeSpanHandler::on_before_close: download browser for {}",
               m_owner.display());
    cef::RefPtr<cef::Window> window;
    bool removed = false;
    bool respawn = false;
    std::optional<state::BackgroundBrowser> gone;
    {
        auto& background = downloads.background;
        std::lock_guard lock(background.mutex);
        auto it = background.value.find(m_owner);
        if (it == background.value.end()) return;
        auto& entry = it->second;
        // Taken out in both cases, as a respawn gets a window of its own; closed further down,
        // outside the mutex.
        window = std::move(entry.window);
        if (!entry.pending.empty() && !downloads.services().blocks_new_work()) {
            // The entry stays in the map with its queue, so size does not drop, no one is told the
            // browser has gone, and new URLs wait instead of spawning a second browser.
            entry.browser = nullptr;
            entry.closing = false;
            entry.seen_internal_ids.clear();
            respawn = true;
        } else {
            gone = std::move(entry);
            background.value.erase(it);
            removed = true;
        }
    }
    // Lets the entry's engine references go before the waiters are woken.
    gone.reset();
    if (removed) downloads.services().notify_browser_gone();
    if (window && !window->is_closed()) window->close();
    window = nullptr;
    if (respawn) {
        log::debug(log_target_background,
                   "BackgroundLifeSpanHandler::on_before_close: respawning download browser for {}", m_owner.display());
        // Comes last, when the old window has been closed and the mutex is free for the new
        // browser's callbacks.
        spawn(downloads, m_owner, m_contexts);
    }
}

void BackgroundWindowDelegate::on_window_created(const cef::RefPtr<cef::Window>& window) {
    if (!window) {
        log::error(log_target_background, "BackgroundWindowDelegate::on_window_created: window is None");
        return;
    }
    const auto live = m_downloads.lock();
    if (!live) return;
    auto& downloads = *live;
    cef::RefPtr<cef::Window> previous;
    {
        auto& background = downloads.background;
        std::lock_guard lock(background.mutex);
        if (auto it = background.value.find(m_owner); it != background.value.end()) {
            // The earlier window is swapped out so that its reference is dropped after the lock's
            // scope, not under the mutex.
            previous = std::exchange(it->second.window, window);
        }
    }
    previous = nullptr;
    // A CEF browser view makes its browser once it is part of a window, so this step leads to
    // on_after_created.
    window->add_child_view(m_view);
}

}  // namespace bc::plugins::browser::downloads::background
