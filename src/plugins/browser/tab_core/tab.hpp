#pragma once

// The record of one browser tab. It outlives the tab's engine objects: it is
// made when the tab is created, stays while the tab is suspended and leaves
// the registry (store.hpp) once browser and window have both ended.
//
// Record operations are called with the registry lock held; they take and
// drop engine references but call nothing else of the engine.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/tab_core/geometry.hpp"
#include "plugins/browser/scripts/catalog.hpp"
#include "runtime/clock.hpp"
#include "types/browser_tab_close.hpp"
#include "types/rect.hpp"

namespace bc::plugins::browser::tab {

namespace cef = platform::cef;
using scripts::catalog::TabScript;
using types::browser_tab_close::ScrollPoint;

// The tab's current id, shared with its client, window delegate and priming
// tasks so that they follow a re-keying. Its lock is held only to copy or
// replace the text (never while waiting for the registry).
class SharedId {
public:
    explicit SharedId(std::string id) : m_id(std::move(id)) {}
    std::string get() const {
        std::lock_guard lock(m_mutex);
        return m_id;
    }
    void set(std::string id) {
        std::lock_guard lock(m_mutex);
        m_id = std::move(id);
    }
    // Runs `fn(id)` with the lock held (the window delegate records the
    // window number so).
    template <class F>
    void with_locked(F&& fn) const {
        std::lock_guard lock(m_mutex);
        fn(m_id);
    }

private:
    mutable std::mutex m_mutex;
    std::string m_id;
};
using SharedIdRef = std::shared_ptr<SharedId>;

struct TabOwner {
    std::string profile_id;
    std::optional<std::string> context_id;
    friend bool operator==(const TabOwner&, const TabOwner&) = default;
};

struct TabOwnership {
    std::string tab_id;
    std::string profile_id;
    std::optional<std::string> context_id;
    friend bool operator==(const TabOwnership&, const TabOwnership&) = default;
};

// What one show attempt needs outside the registry lock.
struct ShowSnapshot {
    cef::RefPtr<cef::Browser> browser;
    std::string id;
    std::string attach_to;
    std::optional<std::string> scroll_script;
    cef::RefPtr<cef::Window> window;
};

// What a frame probe needs outside the lock.
struct FrameProbeTarget {
    SharedIdRef shared_id;
    cef::RefPtr<cef::Browser> browser;
    cef::RefPtr<cef::Window> window;
    std::uint32_t probe_message_id = 0;
    bool observer_registered = false;
};

// The messenger tab's profile: never reported as in memory.
inline constexpr std::string_view messenger_profile_id = "messenger-user";

// The restore script for a scroll point: ten lines, y then x.
std::string scroll_script(ScrollPoint point);

struct TabInit {
    std::string id;
    std::string url;
    TabOwner owner;
    std::optional<geometry::BrowserPositionAnchor> position_anchor;
    types::rect::Rect rect;
    ScrollPoint scroll;
    std::optional<std::string> user_agent;
    std::optional<std::string> attach_to;
    std::vector<TabScript> scripts;
};

struct Tab {
    Tab(TabInit init, runtime::TimePoint now);

    std::string id;
    SharedIdRef shared_id;
    TabOwner owner;
    std::string url;
    std::string attach_to;
    std::vector<TabScript> scripts;
    std::vector<std::string> downloads;
    std::optional<geometry::BrowserPositionAnchor> position_anchor;
    types::rect::Rect rect;
    std::optional<std::string> user_agent;
    std::optional<std::string> pending_url;
    cef::RefPtr<cef::Registration> prime_observer;
    // The message id of the script registration of the priming under way (0
    // before it began): a time-out or answer of an earlier priming of this
    // tab, before its suspension, must not end this one.
    std::int32_t priming_message_id = 0;
    cef::RefPtr<cef::Browser> browser;
    std::optional<std::int32_t> browser_id;
    cef::RefPtr<cef::Window> window;
    std::optional<std::int32_t> native_window_id;
    cef::RefPtr<cef::Registration> probe_registration;
    bool probe_in_flight = false;
    std::uint32_t probe_message_id = 0;
    std::uint8_t probe_failures = 0;
    runtime::TimePoint last_active;
    ScrollPoint scroll;
    bool scroll_restore_pending = true;
    bool history_prune_pending = false;
    bool hidden = true;
    bool page_loaded = false;
    bool download_only_reported = false;
    bool download_holder = false;
    bool agent_read = false;
    bool show_pending = false;
    bool suspended = false;
    bool resume_requested = false;
    bool closing = false;
    bool browser_closed = false;
    bool window_destroyed = false;
    // messenger channel: the origin of the creation URL, for good; nothing
    // when that URL is not http or https.
    std::optional<std::string> pinned_origin;

    // Derived states.
    bool tearing_down() const { return closing || browser_closed || window_destroyed; }
    bool is_live() const { return !suspended && !tearing_down(); }
    bool fully_torn_down() const { return browser_closed && window_destroyed; }
    bool in_memory() const;

    void set_window(cef::RefPtr<cef::Window> new_window);
    void begin_resume(runtime::TimePoint now);
    ShowSnapshot snapshot_show();
    std::optional<FrameProbeTarget> begin_frame_probe(std::uint32_t message_id);
    void begin_background_download(std::string new_id);
    TabOwnership ownership() const;
};

}  // namespace bc::plugins::browser::tab
