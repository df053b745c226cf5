#pragma once

// The agent's reads of canvas apps: how an app's tab may be read, temporary
// off-screen tabs for apps without a live browser, the one-shot waiters that
// the load handler wakes, and the session that owns one agent call's
// temporary tabs. Any thread unless noted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugins/browser/page_services/page_content.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tab_core/tab.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "types/error.hpp"
#include "types/rect.hpp"

namespace bc::plugins::browser::agent_read {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::agent_read";

using TabOwner = browser::tab::TabOwner;

namespace tab {
// Live: read in the tab itself. NeedsTemporaryTab: read through an
// off-screen tab. Unavailable: the error to answer.
struct Live {};
struct NeedsTemporaryTab {};
using CanvasTabAccess = std::variant<Live, NeedsTemporaryTab, types::error::BrowserAgentReadError>;

// How a main-frame load ended.
enum class LoadOutcome { Finished, Failed };
std::string_view outcome_name(LoadOutcome outcome);

// The id of every temporary tab starts with this.
inline constexpr std::string_view temporary_id_prefix = "agent-read:";
// Off screen, at a desktop page's size.
inline constexpr types::rect::Rect temporary_rect{-10000, -10000, 1280, 800};

// "agent-read:" and a new random UUID.
std::string new_temporary_id();
// Accepts an http or https URL; anything else is 503, logged.
std::expected<void, types::error::Error> ensure_readable_url(std::string_view url);
// Asks the tab core for the temporary tab in `tabs`; its refusal is 502.
std::expected<void, types::error::Error> create_tab(store::TabRegistry& tabs, const std::string& id,
                                                    const std::string& url, const TabOwner& owner);
// None: the load did not end in time (or its tab went).
void log_load_outcome(std::string_view id, std::optional<LoadOutcome> outcome);
}  // namespace tab

// Under the lock of `tabs`: a closing or download-holder record is being
// closed; a suspended or missing one needs a temporary tab; one without a
// browser is still being created.
tab::CanvasTabAccess classify_canvas_tab(store::TabRegistry& tabs, std::string_view id);

namespace load_wait {
// What register_waiter gives: the receiving end, and the bell it rings when
// it is answered, replaced or forgotten.
class LoadWaiter {
public:
    LoadWaiter(std::string id, std::uint64_t serial, runtime::OneShotReceiver<tab::LoadOutcome> receiver,
               std::shared_ptr<ui_thread::detail::AnswerBell> bell)
        : m_id(std::move(id)), m_serial(serial), m_receiver(std::move(receiver)), m_bell(std::move(bell)) {}
    // Blocks (a task of the async runtime) until the outcome, or nothing when
    // the waiter was dropped or `timeout` passed by `clock`.
    std::optional<tab::LoadOutcome> wait(runtime::Clock& clock, std::chrono::milliseconds timeout);
    // Never blocks.
    std::optional<tab::LoadOutcome> try_take();
    // Holds no thread meanwhile: `done` runs once on a worker of the calling
    // thread's runtime with what wait() would give.
    void then(std::shared_ptr<runtime::Clock> clock, std::chrono::milliseconds timeout,
              runtime::UniqueFunction<void(std::optional<tab::LoadOutcome>)> done) &&;

private:
    std::string m_id;
    std::uint64_t m_serial;
    runtime::OneShotReceiver<tab::LoadOutcome> m_receiver;
    std::shared_ptr<ui_thread::detail::AnswerBell> m_bell;
};

// The tab's one waiter; an earlier one of the same id is dropped (its
// receiver sees the channel closed at once).
LoadWaiter register_waiter(std::string_view id);
// Drops the tab's waiter, if any. The tab core calls it when it closes a tab.
void forget(std::string_view id);
// UI: the load handler's report of every main-frame load end. A blank
// document (no URL, or "about:blank...") leaves the waiter waiting; a tab
// without a waiter is ignored.
void notify_main_frame_load(std::string_view id, tab::LoadOutcome outcome, std::string_view url);
// The number of waiters (WAITERS's size).
std::size_t waiter_count();
}  // namespace load_wait

namespace session {

// How long a temporary tab's load is awaited before it is read anyway.
inline constexpr std::chrono::seconds load_wait_bound{5};

// The temporary tabs of one agent call, shared by its concurrent reads
// (std::shared_ptr). The last reference's drop closes every tab still
// listed, without blocking. The list's lock is held only for a push, a
// removal or the take-all, never across a call into the tab core.
class AgentReadSession {
public:
    // Its tabs are read in `tabs` and waited for by its clock.
    explicit AgentReadSession(store::RegistryRef tabs = store::installed_registry());
    AgentReadSession(const AgentReadSession&) = delete;
    AgentReadSession& operator=(const AgentReadSession&) = delete;
    ~AgentReadSession();

    // Reads the app's own tab when it is live, else a temporary tab on `url`
    // (opened, read, closed), waiting on the calling thread; the steps run on
    // the runtime's workers. Tasks use session::read_canvas_app, which holds
    // no thread.
    std::expected<page_content::TabSource, types::error::Error> read_canvas_app(std::string_view app_tab_id,
                                                                                std::string_view url,
                                                                                const TabOwner& owner);
    // A task of the async runtime: the id of a new temporary tab whose load
    // has been awaited (at most load_wait_bound by the tab core's clock).
    std::expected<std::string, types::error::Error> open(std::string_view url, const TabOwner& owner);
    // Closes a temporary tab of this session; an id it does not hold is left alone.
    void close(std::string_view tab_id);
    // The ids listed now, in opening order.
    std::vector<std::string> tabs() const;

    // Steps of open() for its waiting and its non-blocking callers: the
    // temporary tab made and listed with its waiter; the wait's end logged.
    struct Opening {
        std::string id;
        load_wait::LoadWaiter waiter;
    };
    std::expected<Opening, types::error::Error> begin_open(std::string_view url, const TabOwner& owner);
    static void end_wait(std::string_view id, std::optional<tab::LoadOutcome> outcome);

    store::TabRegistry& registry() const { return *m_registry; }

private:
    const store::RegistryRef m_registry;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_tabs;
};

}  // namespace session

namespace session {
// The sessions alive now, for the checks of long runs that none is left.
std::size_t live_sessions();

// read_canvas_app holding no thread while the temporary tab loads or the
// page is read: `done` runs once on a worker of the calling thread's runtime
// (never inside this call), and the session is kept until then.
void read_canvas_app(std::shared_ptr<AgentReadSession> session, std::string_view app_tab_id, std::string_view url,
                     const TabOwner& owner, page_content::SourceReadDone done);
}  // namespace session

using session::AgentReadSession;

}  // namespace bc::plugins::browser::agent_read
