#pragma once

// Web notifications of Chromium pages and service workers. Headless Chromium
// shows none, so the engine stands in for the browser's notification
// service: a script bound into every document (before the page's own) and
// into every service worker (before its script runs) provides the standard
// Notification API and ServiceWorkerRegistration.showNotification, answers
// with the permission the site holds, and reports each notification through
// a DevTools binding that the page itself cannot reach. What the binding
// brings is checked again here (the permission as stored, the origin of the
// document's context, sizes, a rate per tab) before the engine's
// notification observers hear of it.
//
// Threads: everything here is UI-thread state of the engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cef/objects.hpp"

namespace bc::platform::cef::chromium {

struct EngineCore;
struct Profile;
struct BrowserState;
struct DevToolsEvent;

// The binding's name; the script takes it off the global object before any
// script of the page runs.
inline constexpr std::string_view k_notification_binding = "__bcNotify";
// Title and body are cut to this many UTF-16 units in the page (the
// notification centre keeps fewer); a report larger than k_max_notification_report
// bytes is dropped.
inline constexpr std::size_t k_max_notification_text = 4096;
inline constexpr std::size_t k_max_notification_report = 64 * 1024;
// Tags (the replace key) are cut to this many UTF-16 units.
inline constexpr std::size_t k_max_notification_tag = 256;
// The function (not enumerable) through which the engine tells a realm of
// the person's clicks and closes and answers its getNotifications.
inline constexpr std::string_view k_notification_hook = "__bcNotifyEvent";

// The engine's notification observers, and the notifications they heard of
// that a person's click or close still has to reach.
struct NotificationHub {
    std::vector<std::pair<std::uint64_t, RefPtr<WebNotificationObserver>>> observers;
    std::uint64_t next_observer = 1;
    std::uint64_t next_notification = 1;
    struct Shown {
        std::weak_ptr<Profile> profile;
        // The realm that raised it: a page session and its document's
        // context, or a worker's session (context 0).
        std::string session;
        int context = 0;
        // The page's Notification object; empty for a persistent one, which
        // goes to its scope's service worker.
        std::string handle;
        std::int32_t browser_id = 0;
        std::uint64_t order = 0;
        std::string origin, scope, title, body, tag, data;
        double page_timestamp = 0;
        bool renotify = false;
    };
    // By origin and id ("origin\nid"), and their age.
    std::map<std::string, Shown> shown;
    std::map<std::uint64_t, std::string> order;
    std::uint64_t next_order = 1;
    std::size_t shown_bytes = 0;
    // Reported to observers, and dropped over the rate, over the engine's life.
    std::uint64_t delivered = 0;
    std::uint64_t throttled = 0;
};

// What a profile keeps for its pages' notifications.
struct PageNotifications {
    // The document script's identifier, by page session.
    std::map<std::string, std::string> scripts;
    // Attached service workers and pages' dedicated workers, by session:
    // their origin and script URL.
    enum class WorkerKind : std::uint8_t { service, dedicated };
    struct Worker {
        std::string origin;
        std::string url;
        std::uint64_t generation = 0;  // the process it runs in
        bool hooked = false;
        WorkerKind kind = WorkerKind::service;
        std::int32_t browser_id = 0;  // a dedicated worker's page
    };
    std::map<std::string, Worker> workers;
    // A token bucket per source (a browser, or a worker's origin).
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point last{};
        std::uint64_t dropped = 0;
        bool warned = false;
    };
    std::map<std::string, Bucket> buckets;
    // Benchmarks' own bindings (ChromiumEngine::bind_in_page), by session and name.
    std::map<std::pair<std::string, std::string>, std::function<void(std::string)>> bench_bindings;
};

// The engine's notification manager (null off the UI thread).
RefPtr<NotificationManager> notification_manager(const std::shared_ptr<EngineCore>& core);

// claim's part: the binding and the document script on a page session, and
// the page's dedicated workers attached.
void watch_notifications(Profile& profile, const std::string& session);
// A browser event of that watch (handled: true).
bool notification_event(Profile& profile, const std::shared_ptr<BrowserState>& state, const DevToolsEvent& event);
// on_attached's part for targets that are no page: true when the target is
// a service worker (or, with the page's `browser_id`, a dedicated worker),
// which this resumes once its hook is in.
bool attach_notification_worker(Profile& profile, const Json& params, std::int32_t browser_id = 0);
// A session event of an attached worker (handled: true).
bool notification_worker_event(Profile& profile, const DevToolsEvent& event);
// A session went away.
void forget_notification_session(Profile& profile, const std::string& session);
// A site's notification permission changed: new documents get the new table.
void notification_permission_changed(Profile& profile);

}  // namespace bc::platform::cef::chromium
