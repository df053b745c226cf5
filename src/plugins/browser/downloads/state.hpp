#pragma once

// The download registries of one browser services record, each behind its
// own mutex, and what the downloads ask of the tab core above them.
//
// Lock order: `registration` first, then at most one of `metas`,
// `tab_by_download` and `background` at a time (each operation copies what it
// needs and lets go before it takes the next). No engine call, event or log
// sink runs while one is held, except where a function's comment says so.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/downloads/meta/meta.hpp"
#include "plugins/browser/events/application.hpp"

namespace bc::plugins::browser::downloads::state {

inline constexpr std::string_view log_target_meta = "brindlecourt_lib::plugins::browser::downloads::meta";
inline constexpr std::string_view log_target_handler = "brindlecourt_lib::plugins::browser::downloads::handler";
inline constexpr std::string_view log_target_controller = "brindlecourt_lib::plugins::browser::downloads::controller";
inline constexpr std::string_view log_target_background = "brindlecourt_lib::plugins::browser::downloads::background";

using meta::DownloadMeta;

// One hidden download browser's owner.
struct DownloadOwner {
    std::string context_id;
    std::string profile_id;
    friend bool operator==(const DownloadOwner&, const DownloadOwner&) = default;
    // "context '{}' (profile '{}')".
    std::string display() const;
};

struct DownloadOwnerHash {
    std::size_t operator()(const DownloadOwner& o) const;
};

struct BackgroundBrowser {
    platform::cef::RefPtr<platform::cef::Browser> browser;
    platform::cef::RefPtr<platform::cef::Window> window;
    std::vector<std::string> pending;   // URLs waiting for a browser
    std::vector<std::string> starting;  // URLs handed to start_download, not yet matched
    std::vector<std::string> active;    // download ids running here
    std::unordered_set<std::uint32_t> seen_internal_ids;
    bool closing = false;
};

template <class T>
struct Guarded {
    std::mutex mutex;
    T value;
};

// The records by download id, and an index by (profile id, engine id) for
// the update path, which looks a record up at every engine update. A
// record's profile and engine id never change once it is in.
class Metas {
public:
    using Map = std::map<std::string, DownloadMeta>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    iterator begin() { return m_by_id.begin(); }
    iterator end() { return m_by_id.end(); }
    const_iterator begin() const { return m_by_id.begin(); }
    const_iterator end() const { return m_by_id.end(); }
    bool empty() const { return m_by_id.empty(); }
    std::size_t size() const { return m_by_id.size(); }
    std::size_t count(const std::string& id) const { return m_by_id.count(id); }
    iterator find(const std::string& id) { return m_by_id.find(id); }
    const DownloadMeta& at(const std::string& id) const { return m_by_id.at(id); }
    void insert_or_assign(const std::string& id, DownloadMeta meta);
    void erase(iterator it);
    // The first record inserted for the pair that is still here.
    const DownloadMeta* by_internal(std::string_view profile_id, std::uint32_t internal_id) const;

private:
    Map m_by_id;
    std::multimap<std::pair<std::string, std::uint32_t>, std::string, std::less<>> m_by_engine;
};
using TabByDownload = std::map<std::string, std::string>;
using Background = std::unordered_map<DownloadOwner, BackgroundBrowser, DownloadOwnerHash>;

// What the downloads ask of the layers above them (the tab core lies above
// this library), installed over the downloads of each services record. Until
// then: no tab is known, nothing blocks new work but the exit phase, and no
// extension manager exists.
struct TabOwnerAnswer {
    std::string profile_id;
    std::optional<std::string> context_id;
};
struct Services {
    std::function<bool()> blocks_new_work;
    std::function<std::optional<TabOwnerAnswer>(std::string_view tab_id)> tab_owner;
    std::function<bool(std::string_view tab_id)> is_agent_read;
    std::function<void(std::string_view tab_id, std::string download_id)> register_tab_download;
    std::function<void(std::string_view tab_id, std::string_view download_id)> remove_tab_download;
    std::function<bool(std::string_view tab_id)> should_report_download_only;
    std::function<std::optional<std::string>()> active_context;
    // Wakes the exit's wait for browsers to go.
    std::function<void()> notify_browser_gone;
    // Whether anything installs extension-store packages.
    std::function<bool()> extension_manager_present;
    // The application the downloads' events go to (that of the record's tab
    // registry); none sends nothing.
    events::ApplicationSource application;
    // The host of the extension store's packages; empty turns the rule off.
    std::string store_package_host;
};

// The downloads of one application: the records, the tab index, the hidden
// browsers, the registration lock and the answers installed over them. Made
// with the browser's services record (a test makes its own); a tab's
// download handler and the controller's callers are handed it, the hidden
// browsers' handlers and the work posted for them hold it weakly and do
// nothing once it is gone. Any thread.
class Registries : public std::enable_shared_from_this<Registries> {
public:
    // Until install: the fallbacks of Services.
    Registries();
    Registries(const Registries&) = delete;
    Registries& operator=(const Registries&) = delete;

    Guarded<Metas> metas;
    Guarded<TabByDownload> tab_by_download;
    Guarded<Background> background;
    // Orders registrations against has_active_downloads; guards no data.
    std::mutex registration;

    // A copy of the first record of this profile with this engine id.
    std::optional<DownloadMeta> meta_by_internal(std::string_view profile_id, std::uint32_t internal_id);

    // Replaces the installed services (empty members keep their fallbacks).
    void install(Services services);
    // The installed services, every member callable.
    Services services() const;
    // The installed services' application alone, without copying the rest:
    // asked at each event.
    events::Application application() const;

private:
    mutable std::mutex m_services_mutex;
    Services m_services;
};
using RegistriesRef = std::shared_ptr<Registries>;

}  // namespace bc::plugins::browser::downloads::state
