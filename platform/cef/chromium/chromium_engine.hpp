#pragma once

// The Chromium engine: Debian's headless shell driven over its DevTools pipe,
// behind the engine interface (platform/cef/engine.hpp). A profile with an
// installed extension (profile_extensions.hpp) runs on the full Chromium's
// headless mode instead, when the settings turn extensions on; which one a
// profile runs on is chosen each time its process starts.
//
// One Chromium process per request context (per profile folder), started when
// the context is created, not before: the context is initialised once that
// process answers Browser.getVersion. A context outlives its process: when
// the process dies every browser of it reports on_before_close, and the next
// browser or call starts a new process on the same folder. A profile whose
// last browser closed is stopped after idle_stop (by the loop's clock).
//
// Threads: every engine object is called as the interface says; the engine's
// own state lives on the UI thread. The processes' threads ("chromium-N")
// only post what they read to the UI thread; starts, stops and file moves
// that block run on short-lived threads of the engine ("chromium-start",
// "chromium-files"), never on the UI thread. shutdown() (any thread) asks
// every process to close (Browser.close, SIGKILL after k_exit_grace), reaps
// them and returns within about 2 s, even for a stopped (SIGSTOP) Chromium.
//
// Web notifications are the engine's own (chromium_notifications.hpp): pages
// and service workers get the standard API from a script of ours, and what
// they raise reaches the notification manager's observers.
//
// What Chromium cannot do here: the extension manager is absent unless
// settings.extensions is on (the full Chromium's, chromium_extensions.hpp); pausing a download; the 14
// content-setting types that are no Blink permission (set_content_setting
// answers false and they are never listed); mute acts in the page only.
// A headless page has no context menu: the context-menu handler is never
// asked for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/chromium/launch.hpp"
#include "platform/cef/engine.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/windowing/server.hpp"
#include "runtime/clock.hpp"

namespace bc::platform::cef::chromium {

struct EngineCore;

// The page-bridge function, bound with Runtime.addBinding in every page.
inline constexpr std::string_view k_page_bridge_function = page_bridge_function;

// The application's start-up settings of the engine.
struct ChromiumEngineSettings {
    // The command-line switches, in order. "log-file" is not passed on: its
    // value becomes the engine log (Chromium's stderr).
    std::vector<ChromiumSwitch> switches;
    // One of the k_severity_* values.
    int log_severity = k_severity_disable;
    // Every profile folder must lie directly or deeper under this folder.
    std::filesystem::path root_cache_path;
    // The program to run; tests may point it elsewhere.
    std::filesystem::path binary = std::string(k_chromium_binary);
    // A profile with installed extensions runs on this binary when `extensions` is on.
    std::filesystem::path extensions_binary = std::string(k_chromium_window_binary);
    // Whether profiles with extensions run on extensions_binary and get the extension manager.
    bool extensions = false;
    // Raw arguments after the switches (tests: resolver rules).
    std::vector<std::string> extra_arguments;
    // A profile without browsers for this long (by the loop's clock) is stopped.
    std::chrono::milliseconds idle_stop{60000};
    // Bound for a process's first Browser.getVersion answer: a cold start on
    // two loaded cores took over 10 s (the application window's bound too).
    std::chrono::milliseconds start_timeout{20000};
    // How long a restart onto the other binary waits for the profile's
    // browsers to close before it gives up and leaves the process as it is.
    std::chrono::milliseconds restart_wait{20000};
    // How long a page target without an opener, attached before any creation
    // of ours named it, waits to be claimed; it waits on while a creation of
    // ours is unanswered (a loaded machine answers late).
    std::chrono::milliseconds unclaimed_target_wait{5000};
    // Web notifications one tab (or one site's service workers) may raise a
    // second, and at once after a quiet second; more are dropped.
    double page_notifications_per_second = 5;
};

// What a profile keeps for its targets, sessions, pop-ups, closes and
// commands: all back to zero once nothing of the profile is open (its hidden
// icon page aside) and Chromium has answered.
struct ProfileRecordCounts {
    std::size_t targets = 0;       // browsers by target
    std::size_t sessions = 0;      // browsers by our own sessions
    std::size_t app_sessions = 0;  // browsers by pass-through sessions
    std::size_t unclaimed = 0;     // attached before their creation answered
    std::size_t live = 0;          // browsers not yet closed
    std::size_t downloads = 0;
    std::size_t helper_targets = 0;
    std::size_t refused_sessions = 0;
    std::size_t paused_popups = 0;
    std::size_t deferred_closes = 0;
    std::size_t queued_closes = 0;    // both lanes
    std::size_t icon_requests = 0;    // waiting for the icon page
    std::size_t waiting_replies = 0;  // commands of ours Chromium has not answered
    std::size_t total() const {
        return targets + sessions + app_sessions + unclaimed + live + downloads + helper_targets + refused_sessions +
               paused_popups + deferred_closes + queued_closes + icon_requests + waiting_replies;
    }
};

class ChromiumEngine final : public Engine {
public:
    // The shell's main thread is the UI thread; windows go on its server.
    static std::shared_ptr<ChromiumEngine> on_shell(shell::AppHandle app, ChromiumEngineSettings settings);
    // Where a standalone engine's UI thread is.
    enum class StandaloneThread {
        // A thread of its own ("cef-ui") runs the loop.
        own,
        // The calling thread: the engine's tasks run only when it pumps the
        // loop (loop() is a StandaloneUiLoop), and shutdown is called there.
        caller,
    };
    // For tests: a StandaloneUiLoop on `clock`, and a window server of the
    // engine's own on the loop's thread.
    static std::shared_ptr<ChromiumEngine> standalone(std::shared_ptr<runtime::Clock> clock,
                                                      ChromiumEngineSettings settings,
                                                      StandaloneThread thread = StandaloneThread::own);
    // Shuts down (see shutdown()).
    ~ChromiumEngine() override;

    // --- Engine
    RefPtr<BrowserView> browser_view_create(RefPtr<Client> client, std::string_view url,
                                            const BrowserSettings& settings, RefPtr<RequestContext> request_context,
                                            RefPtr<BrowserViewDelegate> delegate) override;
    RefPtr<Window> window_create_top_level(RefPtr<WindowDelegate> delegate) override;
    RefPtr<RequestContext> request_context_create_context(const RequestContextSettings& settings,
                                                          RefPtr<RequestContextHandler> handler) override;
    RefPtr<PreferenceManager> preference_manager_get_global() override;
    RefPtr<ProfileManager> profile_manager_get_global() override;
    // Our sealed store (passwords/sealed_store.hpp), once start_global_store began it.
    RefPtr<PasswordManager> password_manager_get_global() override;
    // With settings.extensions: the full Chromium's (chromium_extensions.hpp).
    RefPtr<ExtensionManager> extension_manager_get_global() override;
    RefPtr<NotificationManager> notification_manager_get_global() override;
    // Refuses posts from now on, then closes every process (at most ~2 s).
    // Any thread; the second call does nothing.
    void shutdown() override;
    EngineCounts counts() const override;

    // --- for tests and benchmarks, any thread
    windowing::WindowServer& window_server() const;
    // The pid of the profile's running process (0: none).
    pid_t process_pid(const std::filesystem::path& profile_folder) const;
    // The Chromium processes this engine runs now.
    std::size_t running_processes() const;
    // Page messages its readers refused (too large, or too many waiting),
    // counted exactly where the log tells them once a second.
    std::uint64_t dropped_page_messages() const;
    // The records of a profile (nullopt: the engine has none for the folder).
    std::optional<ProfileRecordCounts> profile_records(const std::filesystem::path& profile_folder) const;
    // The engine's browser states alive in this process, in every engine:
    // one no map holds any more must be gone.
    static std::size_t live_browser_states();
    // UI thread: a plain binding `name` on `browser`'s own page session (the
    // one the engine's page scripts report on); each call's payload goes to
    // `on_call` on the UI thread. Benchmarks weigh the engine's roads
    // against it. False when the browser is not the engine's or not loaded.
    bool bind_in_page(const RefPtr<Browser>& browser, std::string name, std::function<void(std::string)> on_call);

private:
    ChromiumEngine(std::shared_ptr<UiLoop> loop, std::shared_ptr<EngineCore> core);

    std::shared_ptr<EngineCore> m_core;
};

}  // namespace bc::platform::cef::chromium
