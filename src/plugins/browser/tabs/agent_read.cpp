/*
 * Reads a canvas app's page for the agent, in the app's own tab when that tab is live and
 * otherwise in a temporary off-screen tab that is opened, awaited, read and closed. Opening
 * registers a load waiter under a fresh id and then creates the tab; the load handler's report, a
 * replacement, a forget or the timeout ends the wait. The waiters sit in one process-wide map
 * behind its own mutex, and a session lists its temporary tabs behind another. Waking a waiter and
 * closing a tab both happen after those locks are released.
 */
#include "plugins/browser/tabs/agent_read.hpp"

#include <atomic>

#include <algorithm>
#include <unordered_map>

#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/then_oneshot.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"
#include "util/uuid.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::agent_read {

using types::error::BrowserAgentReadError;
using ReadKind = BrowserAgentReadError::Kind;

// The order of the tests decides mixed states. A suspended record whose window is destroyed gives
// NeedsTemporaryTab, because suspension is tested before the lost window; the same record with
// `closing` set gives TabClosing. The answer is a snapshot, since the lock is released on return.
tab::CanvasTabAccess classify_canvas_tab(store::TabRegistry& registry, std::string_view id) {
    using Kind = types::error::BrowserAgentReadError::Kind;
    std::lock_guard lock(registry.mutex);
    const auto* record = registry.find(id);
    if (!record) return tab::NeedsTemporaryTab{};
    if (record->download_holder || record->closing) return types::error::BrowserAgentReadError(Kind::TabClosing);
    // A suspended tab has no browser or window by design: it is read
    // through a temporary tab, not reported as closing.
    if (record->suspended) return tab::NeedsTemporaryTab{};
    if (record->browser_closed || record->window_destroyed) {
        return types::error::BrowserAgentReadError(Kind::TabClosing);
    }
    if (!record->browser) return types::error::BrowserAgentReadError(Kind::TabCreating);
    return tab::Live{};
}

// ---- tab

namespace tab {

std::string_view outcome_name(LoadOutcome outcome) { return outcome == LoadOutcome::Finished ? "Finished" : "Failed"; }

std::string new_temporary_id() { return std::string(temporary_id_prefix) + uuid::new_v4(); }

// Runs before a waiter or tab is made, so a refusal leaves nothing to undo. Malformed and non-web
// addresses give the same error and differ only in the log, which names the scheme and not the
// address.
std::expected<void, types::error::Error> ensure_readable_url(std::string_view url) {
    const auto parsed = relaunch::url::ParsedUrl::parse(url);
    if (!parsed) {
        log::warn(log_target, "[ensure_readable_url] refusing to open a malformed url");
        return std::unexpected(BrowserAgentReadError(ReadKind::NonWebAddress).to_error());
    }
    if (parsed->scheme() == "http" || parsed->scheme() == "https") return {};
    log::warn(log_target, "[ensure_readable_url] refusing to open a '{}' url",
              util::text::log_excerpt(parsed->scheme(), 64));
    return std::unexpected(BrowserAgentReadError(ReadKind::NonWebAddress).to_error());
}

std::expected<void, types::error::Error> create_tab(store::TabRegistry& tabs, const std::string& id,
                                                    const std::string& url, const TabOwner& owner) {
    // The tab core's refusal is a bare false with no reason attached, so it is always answered as
    // a shutdown.
    if (!store::create_agent_read_tab(tabs, id, url, owner, std::nullopt, temporary_rect)) {
        return std::unexpected(BrowserAgentReadError(ReadKind::BrowserShuttingDown).to_error());
    }
    log::debug(log_target, "[create_tab] temporary agent tab {} created for {}", id, url);
    return {};
}

void log_load_outcome(std::string_view id, std::optional<LoadOutcome> outcome) {
    if (!outcome) {
        log::warn(log_target, "[log_load_outcome] tab {} did not finish loading in time", util::text::log_excerpt(id));
    } else if (*outcome == LoadOutcome::Finished) {
        log::info(log_target, "[log_load_outcome] tab {} load finished", id);
    } else {
        log::warn(log_target, "[log_load_outcome] tab {} reported a load error — reading what rendered",
                  util::text::log_excerpt(id));
    }
}

}  // namespace tab

// ---- load_wait

namespace load_wait {

namespace {

// The sending side of one waiter; rings the waiter's bell when it is used or
// dropped, so that a wait on an injectable clock wakes. A waiter that holds
// no thread answers through `then` instead.
struct PendingLoad {
    std::uint64_t serial = 0;
    runtime::OneShotSender<tab::LoadOutcome> sender;
    std::shared_ptr<ui_thread::detail::AnswerBell> bell;
    // Set by LoadWaiter::then under the map's lock. Once set, the outcome goes here and `sender`
    // stays unused.
    std::optional<runtime::ThenSender<tab::LoadOutcome>> then;
    ~PendingLoad() {
        // The sender is dropped before the bell rings: a woken waiter looks into the channel at
        // once and must find it answered or closed, not still pending.
        sender = runtime::OneShotSender<tab::LoadOutcome>();
        if (bell) bell->ring();
    }
    // False when nobody waits any more.
    bool send(tab::LoadOutcome outcome) {
        if (then) return std::move(*then).send(outcome).has_value();
        return std::move(sender).send(outcome).has_value();
    }
};

struct Waiters {
    // Guards `map` and `next_serial`. Entries are moved out under it and destroyed after it,
    // because destroying one rings a bell and drops a sender.
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<PendingLoad>> map;
    // Grows by one per registration, so two waiters registered in turn for the same id can be told
    // apart.
    std::uint64_t next_serial = 1;
};

Waiters& WAITERS() {
    // A tab that went without close_tab (its process died) wakes its waiter
    // too: the browser's services forward its release (services.cpp).
    static auto* waiters = new Waiters();  // never destroyed: tabs close during exit
    return *waiters;
}

// Moves the waiter out of the map and hands it to the caller, who alone may then answer or drop
// it. Null when the id has no waiter.
std::unique_ptr<PendingLoad> take(std::string_view id) {
    auto& waiters = WAITERS();
    std::lock_guard lock(waiters.mutex);
    auto it = waiters.map.find(std::string(id));
    if (it == waiters.map.end()) return nullptr;
    auto pending = std::move(it->second);
    waiters.map.erase(it);
    return pending;
}

}  // namespace

std::optional<tab::LoadOutcome> LoadWaiter::wait(runtime::Clock& clock, std::chrono::milliseconds timeout) {
    // Why the wait ended is not looked at: try_take decides, so an outcome that arrives just as
    // the time runs out is still returned. The saturating sum keeps a huge timeout from wrapping
    // into the past.
    m_bell->wait_until(clock, runtime::saturating_add(clock.now(), timeout));
    return try_take();
}

std::optional<tab::LoadOutcome> LoadWaiter::try_take() {
    auto received = m_receiver.try_receive();
    // Not answered yet and closed without an answer look the same to the caller.
    if (!received) return std::nullopt;
    return *received;
}

// Moves the answer from this object's channel to a callback sender stored in the map entry. If the
// entry is already gone, the outcome is in the channel or about to be, and is passed on from
// there.
void LoadWaiter::then(std::shared_ptr<runtime::Clock> clock, std::chrono::milliseconds timeout,
                      runtime::UniqueFunction<void(std::optional<tab::LoadOutcome>)> done) && {
    const auto deadline = runtime::saturating_add(clock->now(), timeout);
    auto answer = runtime::then_oneshot<tab::LoadOutcome>(
        runtime::Deadline{std::move(clock), deadline},
        [done = std::move(done)](std::expected<tab::LoadOutcome, runtime::RecvError> received) mutable {
            done(received ? std::optional(*received) : std::nullopt);
        });
    {
        auto& waiters = WAITERS();
        std::lock_guard lock(waiters.mutex);
        auto it = waiters.map.find(m_id);
        // The serial guards against a newer waiter of the same id. If this one got serial 1 and a
        // second registration got 2, the entry found holds 2, and attaching to it would steal the
        // second waiter's outcome.
        if (it != waiters.map.end() && it->second->serial == m_serial) {
            it->second->then.emplace(std::move(answer));
            return;
        }
    }
    // Woken, forgotten or replaced already: whoever took the waiter out sends
    // or drops right after, without waiting on anything, so this wait is short.
    auto received = m_receiver.wait();
    // When the channel closed without an outcome, `answer` is dropped unsent and `done` gets
    // std::nullopt.
    if (received) (void)std::move(answer).send(*received);
}

LoadWaiter register_waiter(std::string_view id) {
    auto bell = std::make_shared<ui_thread::detail::AnswerBell>();
    auto [sender, receiver] = runtime::oneshot<tab::LoadOutcome>();
    auto pending = std::make_unique<PendingLoad>();
    pending->sender = std::move(sender);
    pending->bell = bell;
    std::unique_ptr<PendingLoad> replaced;
    std::uint64_t serial = 0;
    {
        auto& waiters = WAITERS();
        std::lock_guard lock(waiters.mutex);
        serial = pending->serial = waiters.next_serial++;
        // A new id gets an empty slot here, so `replaced` stays null and its reset below does
        // nothing.
        auto& slot = waiters.map[std::string(id)];
        replaced = std::move(slot);
        slot = std::move(pending);
    }
    replaced.reset();  // its receiver sees the channel closed
    return LoadWaiter(std::string(id), serial, std::move(receiver), std::move(bell));
}

void forget(std::string_view id) { take(id).reset(); }

void notify_main_frame_load(std::string_view id, tab::LoadOutcome outcome, std::string_view url) {
    // "about:blank#x" counts as blank too, since only the start is compared. Taking the waiter for
    // such a document would end the wait before the real page has loaded.
    if (url.empty() || (url.size() >= 11 && url.starts_with("about:blank"))) {
        log::debug(log_target, "[notify_main_frame_load] ignoring blank document for tab {}", id);
        return;
    }
    // Taking the waiter out makes the first report that counts the only one; a later load end of
    // the tab finds nothing. `pending` lives to the end of the function, so its bell rings after
    // the outcome is sent.
    auto pending = take(id);
    if (!pending) return;
    log::debug(log_target, "[notify_main_frame_load] tab {} {} at {}", id, tab::outcome_name(outcome), url);
    if (!pending->send(outcome)) {
        log::debug(log_target, "[notify_main_frame_load] tab {} stopped waiting before {}", id,
                   tab::outcome_name(outcome));
    }
}

std::size_t waiter_count() {
    auto& waiters = WAITERS();
    std::lock_guard lock(waiters.mutex);
    return waiters.map.size();
}

}  // namespace load_wait

// ---- session

namespace session {

namespace {
// A plain count that orders no other memory, so relaxed operations are enough.
std::atomic<std::size_t> LIVE_SESSIONS{0};
}  // namespace

AgentReadSession::AgentReadSession(store::RegistryRef tabs) : m_registry(std::move(tabs)) {
    LIVE_SESSIONS.fetch_add(1, std::memory_order_relaxed);
}

std::size_t live_sessions() { return LIVE_SESSIONS.load(std::memory_order_relaxed); }

AgentReadSession::~AgentReadSession() {
    LIVE_SESSIONS.fetch_sub(1, std::memory_order_relaxed);
    std::vector<std::string> left;
    {
        std::lock_guard lock(m_mutex);
        // The list is emptied under the lock and closed from the local copy, so the lock is not
        // held while the tab core runs.
        left.swap(m_tabs);
    }
    if (left.empty()) return;
    log::info(log_target, "[close_all] closing {} temporary agent tab(s)", left.size());
    // close_tab only queues the engine's work: this never blocks.
    for (const auto& id : left) (void)store::close_tab(*m_registry, id);
}

// Blocks on a one-shot channel that the callback version fills. If the callback is destroyed
// without running, its sender goes with it and the wait ends with an error instead of hanging.
std::expected<page_content::TabSource, types::error::Error> AgentReadSession::read_canvas_app(
    std::string_view app_tab_id, std::string_view url, const TabOwner& owner) {
    auto [sender, receiver] = runtime::oneshot<page_content::SourceRead>();
    // Not owning: this call outlives the read it waits for.
    session::read_canvas_app(std::shared_ptr<AgentReadSession>(std::shared_ptr<AgentReadSession>(), this), app_tab_id,
                             url, owner, [sender = std::move(sender)](page_content::SourceRead read) mutable {
                                 (void)std::move(sender).send(std::move(read));
                             });
    auto read = receiver.wait();
    // The runtime dropped the read's next step: it is shutting down.
    if (!read) return std::unexpected(BrowserAgentReadError(ReadKind::BrowserShuttingDown).to_error());
    return std::move(*read);
}

// Makes a temporary tab in three steps: waiter, tab, list entry. If the tab is refused, the waiter
// is forgotten and the list is untouched, so a failure leaves no trace.
std::expected<AgentReadSession::Opening, types::error::Error> AgentReadSession::begin_open(std::string_view url,
                                                                                           const TabOwner& owner) {
    if (auto readable = tab::ensure_readable_url(url); !readable) return std::unexpected(std::move(readable.error()));
    std::string id = tab::new_temporary_id();
    // Before the tab exists: a load that ends at once is not missed.
    auto waiter = load_wait::register_waiter(id);
    if (auto created = tab::create_tab(*m_registry, id, std::string(url), owner); !created) {
        load_wait::forget(id);
        return std::unexpected(std::move(created.error()));
    }
    {
        std::lock_guard lock(m_mutex);
        m_tabs.push_back(id);
    }
    return Opening{std::move(id), std::move(waiter)};
}

void AgentReadSession::end_wait(std::string_view id, std::optional<tab::LoadOutcome> outcome) {
    // After a timeout the waiter is still in the map and would stay there. With an outcome,
    // notify_main_frame_load has already taken it out.
    if (!outcome) load_wait::forget(id);
    tab::log_load_outcome(id, outcome);
}

std::expected<std::string, types::error::Error> AgentReadSession::open(std::string_view url, const TabOwner& owner) {
    auto opening = begin_open(url, owner);
    if (!opening) return std::unexpected(std::move(opening.error()));
    // A failed or timed-out load is only logged and the id is returned all the same, so the caller
    // can read what rendered.
    end_wait(opening->id, opening->waiter.wait(*m_registry->clock(), load_wait_bound));
    return std::move(opening->id);
}

void AgentReadSession::close(std::string_view tab_id) {
    bool held = false;
    {
        std::lock_guard lock(m_mutex);
        const auto before = m_tabs.size();
        std::erase(m_tabs, tab_id);
        // Only the caller that really removed the id closes the tab, so a second close of the same
        // id does nothing.
        held = m_tabs.size() < before;
    }
    if (held) (void)store::close_tab(*m_registry, tab_id);
}

std::vector<std::string> AgentReadSession::tabs() const {
    std::lock_guard lock(m_mutex);
    return m_tabs;
}

// Three ways lead to `done`: an error for a tab that is closing or being created, a direct read of
// a live tab, or a temporary tab that is opened, awaited, read and closed in chained callbacks.
void read_canvas_app(std::shared_ptr<AgentReadSession> session, std::string_view app_tab_id, std::string_view url,
                     const TabOwner& owner, page_content::SourceReadDone done) {
    auto& runtime = runtime::Runtime::current();
    // Errors are spawned as a task instead of calling `done` here, so a caller never sees its
    // callback run before this function returns.
    const auto answer_now = [&runtime](page_content::SourceReadDone done, types::error::Error error) {
        (void)runtime.spawn(
            [done = std::move(done), error = std::move(error)]() mutable { done(std::unexpected(std::move(error))); });
    };
    const auto access = classify_canvas_tab(session->registry(), app_tab_id);
    if (const auto* error = std::get_if<BrowserAgentReadError>(&access)) {
        answer_now(std::move(done), error->to_error());
        return;
    }
    if (std::holds_alternative<tab::Live>(access)) {
        page_content::read_tab_source(session->registry(), app_tab_id, std::move(done));
        return;
    }
    auto opening = session->begin_open(url, owner);
    if (!opening) {
        answer_now(std::move(done), std::move(opening.error()));
        return;
    }
    std::string id = std::move(opening->id);
    // Fetched before the call below, whose capture moves `session` away.
    auto clock = session->registry().clock();
    std::move(opening->waiter)
        .then(std::move(clock), load_wait_bound,
              [session = std::move(session), id,
               done = std::move(done)](std::optional<tab::LoadOutcome> outcome) mutable {
                  AgentReadSession::end_wait(id, outcome);
                  // The reference is taken before `session` moves into the inner callback. It
                  // stays valid because that callback keeps the session alive.
                  auto& tabs = session->registry();
                  page_content::read_tab_source(tabs, id,
                                                [session = std::move(session), id,
                                                 done = std::move(done)](page_content::SourceRead read) mutable {
                                                    // The tab is closed before the result is handed
                                                    // over, so `done` runs with the temporary tab
                                                    // already off the session's list.
                                                    session->close(id);
                                                    done(std::move(read));
                                                });
              });
}

}  // namespace session

}  // namespace bc::plugins::browser::agent_read
