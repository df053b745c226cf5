#pragma once

// The one process-wide engine slot and the engine's global calls.
//
// The application installs its engine at start-up; test programs install
// the model. Every cef_* function goes to the installed engine; without one
// they answer as a shut-down engine would (not on the UI thread, posts
// refused, nothing created).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "platform/cef/ref_counted.hpp"
#include "platform/cef/types.hpp"
#include "platform/cef/ui_loop.hpp"
#include "platform/cef/values.hpp"
#include "runtime/task.hpp"

namespace bc::platform::cef {

// Live objects of an engine and what it kept for ever.
struct EngineCounts {
    std::size_t browsers = 0;       // created, not yet closed
    std::size_t windows = 0;        // not yet destroyed
    std::size_t views = 0;          // browser views alive
    std::size_t contexts = 0;       // request contexts alive
    std::size_t registrations = 0;  // observer registrations alive
    std::size_t objects = 0;        // every engine object alive
    std::size_t leaked_tasks = 0;   // refused tasks, kept for ever
    std::size_t graveyard = 0;      // objects released after shutdown, kept for ever
    friend bool operator==(const EngineCounts&, const EngineCounts&) = default;
};

class Engine {
public:
    explicit Engine(std::shared_ptr<UiLoop> loop) : m_loop(std::move(loop)) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    virtual ~Engine() = default;

    UiLoop& loop() const { return *m_loop; }

    // --- tasks, any thread
    virtual bool currently_on(ThreadId thread) const;
    // Refused: false; the engine keeps the task for ever (counted).
    virtual bool post_task(ThreadId thread, RefPtr<Task> task);
    virtual bool post_delayed_task(ThreadId thread, RefPtr<Task> task, std::int64_t delay_ms);
    // The same for a closure of ours (used for posted destruction).
    bool post_closure(runtime::Task task);

    // --- creation, UI thread only
    virtual RefPtr<BrowserView> browser_view_create(RefPtr<Client> client, std::string_view url,
                                                    const BrowserSettings& settings,
                                                    RefPtr<RequestContext> request_context,
                                                    RefPtr<BrowserViewDelegate> delegate) = 0;
    virtual RefPtr<Window> window_create_top_level(RefPtr<WindowDelegate> delegate) = 0;
    virtual RefPtr<RequestContext> request_context_create_context(const RequestContextSettings& settings,
                                                                  RefPtr<RequestContextHandler> handler) = 0;

    // --- the global managers, UI thread only; null when absent
    virtual RefPtr<PreferenceManager> preference_manager_get_global() = 0;
    virtual RefPtr<ProfileManager> profile_manager_get_global() = 0;
    virtual RefPtr<PasswordManager> password_manager_get_global() = 0;
    virtual RefPtr<ExtensionManager> extension_manager_get_global() = 0;
    virtual RefPtr<NotificationManager> notification_manager_get_global() = 0;

    // --- values, any thread; null on failure
    virtual RefPtr<Value> value_create();
    virtual RefPtr<PasswordEntry> password_entry_create(std::string_view url, std::string_view username,
                                                        std::string_view password, std::string_view note);

    // Refuses every post from now on. Any thread.
    virtual void shutdown() { m_loop->shutdown(); }
    bool is_shut_down() const { return m_loop->is_shut_down(); }

    // Any thread.
    virtual EngineCounts counts() const;

private:
    std::shared_ptr<UiLoop> m_loop;
};

// --- the slot, any thread
// False (and no change) when an engine is installed already.
bool install_engine(std::shared_ptr<Engine> engine);
// Empties the slot; gives back what was installed.
std::shared_ptr<Engine> uninstall_engine();
std::shared_ptr<Engine> installed_engine();

// A Task running a closure once (a second execute does nothing).
RefPtr<Task> make_task(runtime::Task closure);

// The title a new history entry shows until its page names one, as Chromium
// reports it: the URL without "http://", and without the slash after a bare
// host. Any thread.
std::string default_title(std::string_view url);

// --- the global calls (see Engine for each one's rule)
bool cef_currently_on(ThreadId thread);
bool cef_post_task(ThreadId thread, RefPtr<Task> task);
bool cef_post_delayed_task(ThreadId thread, RefPtr<Task> task, std::int64_t delay_ms);
RefPtr<BrowserView> cef_browser_view_create(RefPtr<Client> client, std::string_view url,
                                            const BrowserSettings& settings, RefPtr<RequestContext> request_context,
                                            RefPtr<BrowserViewDelegate> delegate);
RefPtr<Window> cef_window_create_top_level(RefPtr<WindowDelegate> delegate);
RefPtr<RequestContext> cef_request_context_create_context(const RequestContextSettings& settings,
                                                          RefPtr<RequestContextHandler> handler);
RefPtr<PreferenceManager> cef_preference_manager_get_global();
RefPtr<ProfileManager> cef_profile_manager_get_global();
RefPtr<PasswordManager> cef_password_manager_get_global();
RefPtr<ExtensionManager> cef_extension_manager_get_global();
RefPtr<NotificationManager> cef_notification_manager_get_global();
RefPtr<Value> cef_value_create();
RefPtr<PasswordEntry> cef_password_entry_create(std::string_view url, std::string_view username,
                                                std::string_view password, std::string_view note);

// Tasks refused while no engine was installed, process-wide.
std::size_t orphan_leaked_tasks() noexcept;

}  // namespace bc::platform::cef
