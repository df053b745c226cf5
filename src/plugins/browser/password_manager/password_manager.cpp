/*
 * Gives the rest of the browser access to the engine's password store: single changes, the full
 * list, notices of changes and CSV import. init_observer stores the manager once, and until then
 * the operations report that there is none. Store operations run as steps posted to the engine's
 * UI thread; callers wait for a reply or, for an import, get a callback. An import that meets
 * conflicts leaves its resolver in the shared state until resolve_import_conflicts takes it or the
 * import ends. CSV files are checked for size, encoding and row count before their text is handed
 * on.
 */
#include "plugins/browser/password_manager/password_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "analytics/state.hpp"
#include "platform/cef/engine.hpp"
#include "platform/cef/passwords/csv.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::browser::password_manager {

namespace import {

// The resolver of the last conflicts event, with the engine's index of each
// entry the event listed (absent entries were skipped).
struct PendingResolver {
    cef::RefPtr<cef::ImportConflictResolver> resolver;
    // Position in the event's list gives the engine's position. For engine entries A, null, B the
    // event lists A and B and this holds 0 and 2, so a choice of index 1 means the engine's entry
    // 2.
    std::vector<std::int32_t> engine_index;
    // The import it belongs to: its end drops only its own question, never
    // a later import's.
    const void* owner = nullptr;
};

}  // namespace import

// Shared with import callbacks, which may outlive the PasswordManager. One mutex guards the two
// objects that are set once, the other the pending resolver; no method holds both.
struct PasswordManager::State {
    std::mutex mutex;
    cef::RefPtr<cef::PasswordManager> manager;
    cef::RefPtr<cef::Registration> registration;
    // Readers without the lock see the manager once this is set.
    std::atomic<cef::PasswordManager*> published{nullptr};

    std::mutex resolver_mutex;
    std::optional<import::PendingResolver> pending;

    // Set once: false (and nothing changed) when one is stored already.
    bool set_manager(cef::RefPtr<cef::PasswordManager> made) {
        std::lock_guard lock(mutex);
        // The first manager stays for good; a second one, or a null one, is refused and released.
        if (manager || !made) return false;
        manager = std::move(made);
        // Stored after the reference is in place. The release pairs with the acquire in engine(),
        // so a thread that sees the pointer also sees the manager set.
        published.store(manager.get(), std::memory_order_release);
        return true;
    }
    bool set_registration(cef::RefPtr<cef::Registration> made) {
        std::lock_guard lock(mutex);
        if (registration || !made) return false;
        registration = std::move(made);
        return true;
    }
    // The pending resolver; with `owner`, only when it is that import's.
    std::optional<import::PendingResolver> take_pending(const void* owner = nullptr) {
        std::lock_guard lock(resolver_mutex);
        // The person's answer passes no owner and takes whatever is pending. An import that ends
        // passes itself and leaves the question of a later import alone.
        if (owner && (!pending || pending->owner != owner)) return std::nullopt;
        // Emptied under the lock, so a resolver is handed to one taker only.
        return std::exchange(pending, std::nullopt);
    }
};

namespace {

using types::error::PasswordManagerError;

types::error::Error error_of(PasswordManagerError::Kind kind) { return PasswordManagerError(kind).to_error(); }

// Where the password events go: the passwords window, or, when the
// application has none, the main window, whose settings show the passwords.
// Sent to a label no window has, an import's conflicts would wait for an
// answer nobody can give.
std::string_view passwords_label(const platform::shell::AppHandle& app) {
    // "main" is chosen only when the passwords label has neither a window nor a webview and a main
    // window exists. With none of them the passwords label is returned all the same.
    if (!app.window(events::passwords_window_label) && !app.webview(events::passwords_window_label) &&
        app.window("main")) {
        return "main";
    }
    return events::passwords_window_label;
}

}  // namespace

// ---- state

PasswordManager::PasswordManager() : m_state(std::make_shared<State>()) {}

cef::RefPtr<cef::PasswordManager> PasswordManager::engine() const {
    // Answers "not ready yet" without the lock. Once published, the reference is copied under the
    // lock, so the caller holds its own.
    if (!m_state->published.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(m_state->mutex);
    return m_state->manager;
}

bool PasswordManager::has_observer_registration() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->registration != nullptr;
}

// ---- conversions

namespace conversions {

// Copies all four fields, the password included; the full list and the change and conflict events
// are built from this.
PasswordEntryData entry_to_data(const cef::PasswordEntry& entry) {
    return {entry.url(), entry.username(), entry.password(), entry.note()};
}

cef::RefPtr<cef::PasswordEntry> build_cef_entry(std::string_view url, std::string_view username,
                                                std::string_view password, std::string_view note) {
    return cef::cef_password_entry_create(url, username, password, note);
}

PasswordImportFailureData import_failure_to_data(const cef::PasswordImportFailure& failure) {
    // The engine's own number travels beside the mapped reason, so the mapping loses nothing.
    const auto code = static_cast<std::uint32_t>(failure.reason);
    return {failure.url, failure.username, events::import_reason_of(code), code};
}

}  // namespace conversions

// ---- ops

namespace ops {

std::string_view op_name(PasswordOpKind kind) {
    switch (kind) {
        case PasswordOpKind::Add: return "add_password";
        case PasswordOpKind::Update: return "update_password";
        case PasswordOpKind::Remove: return "remove_password";
    }
    return "unknown";
}

}  // namespace ops

// The common road of add, update and remove. It blocks until the UI thread has answered, so it
// must not be called on that thread. Three failures come from here and not from the store: no
// manager yet, an entry that could not be built, and a reply that never came.
PasswordOperationResult PasswordManager::run_op(std::string url, std::string username, std::string password,
                                                std::string note, ops::PasswordOpKind kind) const {
    using events::PasswordOperationStatus;
    using ops::log_target;
    using ops::PasswordOpKind;
    const auto name = op_name(kind);
    log::info(log_target, "{}: start", name);
    auto manager = engine();
    if (!manager) {
        log::error(log_target, "{}: global PM not available", name);
        return {PasswordOperationStatus::PmNotInitialized, events::no_engine_answer, false};
    }
    // The closure owns the manager and the strings, so it uses nothing of this frame if it runs
    // late. The name is only a view, but of a string literal.
    auto answer =
        ui_thread::dispatch_cef_ui([manager = std::move(manager), url = std::move(url), username = std::move(username),
                                    password = std::move(password), note = std::move(note), kind, name]() mutable {
            auto entry = conversions::build_cef_entry(url, username, password, note);
            if (!entry) {
                log::error(log_target, "{}: password_entry_create returned None", name);
                return PasswordOperationResult{PasswordOperationStatus::InvalidEntry, 1, false};
            }
            int code = 0;
            switch (kind) {
                case PasswordOpKind::Add: code = manager->add_password(entry); break;
                case PasswordOpKind::Update: code = manager->update_password(entry); break;
                case PasswordOpKind::Remove: code = manager->remove_password(entry); break;
            }
            const auto raw = static_cast<std::uint32_t>(code);
            // Acceptance is judged by the engine's own code, not by the mapped status.
            PasswordOperationResult result{events::password_status_of(raw), raw, code == cef::kPasswordOk};
            log::info(log_target, "{}: status={}, raw_status={}, accepted={}", name, events::debug_name(result.status),
                      raw, result.accepted);
            return result;
        });
    // Without a reply it is not known whether the engine made the change, hence Unknown and not a
    // refusal.
    if (!answer) return {PasswordOperationStatus::Unknown, events::no_engine_answer, false};
    return *answer;
}

PasswordOperationResult PasswordManager::add(std::string url, std::string username, std::string password,
                                             std::string note) const {
    return run_op(std::move(url), std::move(username), std::move(password), std::move(note), ops::PasswordOpKind::Add);
}

PasswordOperationResult PasswordManager::update(std::string url, std::string username, std::string password,
                                                std::string note) const {
    return run_op(std::move(url), std::move(username), std::move(password), std::move(note),
                  ops::PasswordOpKind::Update);
}

PasswordOperationResult PasswordManager::remove(std::string url, std::string username) const {
    // The caller names the entry by URL and user name; password and note go as empty strings.
    return run_op(std::move(url), std::move(username), {}, {}, ops::PasswordOpKind::Remove);
}

// ---- visitor

namespace visitor {

void PasswordCollector::append(PasswordEntryData entry) {
    std::lock_guard lock(m_entries_mutex);
    m_entries.push_back(std::move(entry));
}

// Delivers the list at most once: the sender is swapped out under its lock, so a second flush
// finds none and returns before it touches the entries. The two locks are held one after the
// other, never together, and the send happens outside both.
void PasswordCollector::flush() {
    std::optional<runtime::OneShotSender<std::vector<PasswordEntryData>>> sender;
    {
        std::lock_guard lock(m_sender_mutex);
        sender.swap(m_sender);
    }
    if (!sender) return;
    std::vector<PasswordEntryData> entries;
    {
        std::lock_guard lock(m_entries_mutex);
        entries.swap(m_entries);
    }
    log::info(log_target, "PasswordCollector::flush: {} entries", entries.size());
    (void)std::move(*sender).send(std::move(entries));
}

bool CollectingPasswordVisitor::visit(const cef::RefPtr<cef::PasswordEntry>& entry, int index, int total) {
    if (entry) {
        m_collector->append(conversions::entry_to_data(*entry));
    } else {
        log::warn(log_target, "CollectingPasswordVisitor::visit: entry is None at index {}", index);
    }
    // The index counts from zero: with a total of 3 the call for index 2 gives 3 >= 3 and delivers
    // the list. A null entry is skipped but still counts, so a null in last place does not hold
    // the list back.
    if (index + 1 >= total) m_collector->flush();
    return true;
}

}  // namespace visitor

std::expected<std::vector<PasswordEntryData>, types::error::Error> PasswordManager::visit_all() const {
    using visitor::CollectingPasswordVisitor;
    using visitor::log_target;
    using visitor::PasswordCollector;
    auto manager = engine();
    if (!manager) {
        log::warn(log_target, "visit_all_passwords: global PM not available");
        return std::unexpected(error_of(PasswordManagerError::Kind::Unavailable));
    }
    auto [sender, receiver] = runtime::oneshot<std::vector<PasswordEntryData>>();
    auto collector = std::make_shared<PasswordCollector>(std::move(sender));
    const bool posted = ui_thread::run_on_cef_ui([manager = std::move(manager), share = collector]() mutable {
        auto visitor = cef::make_ref<CollectingPasswordVisitor>(std::move(share));
        // A visit that did not start is only logged here; the wait below is ended by the release
        // of the visitor and its collector.
        if (!manager->visit_all(visitor)) {
            log::warn(log_target, "visit_all_passwords: CEF returned 0 (fail to start visit)");
        }
    });
    // Gives up this thread's share. While it was held, the collector and its sender would outlive
    // the visitor, and a dropped visit would be noticed only when the wait ran out.
    collector.reset();
    // A refused post keeps its closure (and the collector's share) alive unrun.
    if (posted) {
        auto list = receiver.wait_for(ui_thread::dispatch_answer_bound);
        // A store without a matching reply is an error, not an empty list, so callers can tell
        // "none saved" from "no answer".
        if (list) return std::move(*list);
    }
    log::warn(log_target, "visit_all_passwords: result channel dropped");
    return std::unexpected(error_of(PasswordManagerError::Kind::UiThreadReplyLost));
}

// ---- observer

namespace observer {

namespace {

// The names of one kind of change in the log, in the front end's event and in analytics; with them
// the three observer callbacks share one path.
struct ChangeRow {
    std::string_view callback;
    std::string_view event;
    analytics::events::PasswordChangeKind analytics_kind;
};

ChangeRow row_of(ChangeKind kind) {
    using A = analytics::events::PasswordChangeKind;
    switch (kind) {
        case ChangeKind::Added: return {"on_password_added", events::PasswordAddedEvent::event_name, A::Added};
        case ChangeKind::Changed: return {"on_password_changed", events::PasswordChangedEvent::event_name, A::Changed};
        case ChangeKind::Removed: return {"on_password_removed", events::PasswordRemovedEvent::event_name, A::Removed};
    }
    // Reached only by a value outside the enum.
    return {"on_password_added", events::PasswordAddedEvent::event_name, A::Added};
}

}  // namespace

void PasswordObserver::on_password_added(const cef::RefPtr<cef::PasswordEntry>& entry) {
    // The observer holds the application weakly and locks it for each call, so it does not keep
    // the application alive.
    on_password_change(ChangeKind::Added, entry.get(), m_app.lock());
}
void PasswordObserver::on_password_changed(const cef::RefPtr<cef::PasswordEntry>& entry) {
    on_password_change(ChangeKind::Changed, entry.get(), m_app.lock());
}
void PasswordObserver::on_password_removed(const cef::RefPtr<cef::PasswordEntry>& entry) {
    on_password_change(ChangeKind::Removed, entry.get(), m_app.lock());
}

// Passes one change on, first to analytics, then to the window. A missing entry or a missing
// application ends it with a log line; nothing is queued for later.
void on_password_change(ChangeKind kind, const cef::PasswordEntry* entry,
                        const std::optional<platform::shell::AppHandle>& app) {
    const auto row = row_of(kind);
    if (!entry) {
        log::error(log_target, "PasswordObserver::{}: entry is None", row.callback);
        return;
    }
    auto data = conversions::entry_to_data(*entry);
    if (!app) {
        log::warn(log_target, "PasswordObserver::{}: APP_HANDLE not set", row.callback);
        return;
    }
    if (const auto* analytics_state = app->try_state<analytics::AnalyticsState>()) {
        // Only the kind of change is recorded, neither the site nor the user name. It is counted
        // before the event is sent, so a failed send does not undo it.
        analytics_state->capture(analytics::events::PasswordEntryChanged{.kind = row.analytics_kind});
    }
    auto sent = app->emit_to(passwords_label(*app), row.event, bc::json::write(data));
    if (!sent) {
        log::error(log_target, "PasswordObserver::{}: failed to emit event: {}", row.callback,
                   sent.error().to_string());
    }
}

}  // namespace observer

// Registers the observer first and publishes the manager last, so by the time engine() gives a
// manager the registration has been tried. A failed registration does not stop the publishing:
// operations then work without change events. With no global manager nothing is stored, and
// operations go on reporting that there is none.
void PasswordManager::init_observer(const platform::shell::AppHandle& app) const {
    using observer::log_target;
    using observer::PasswordObserver;
    startup_journal::record("plugins::browser::password_manager::observer::init_password_observer");
    auto manager = cef::cef_password_manager_get_global();
    if (!manager) {
        log::warn(log_target, "init_password_observer: password_manager_get_global returned None");
        return;
    }
    auto watcher = cef::make_ref<PasswordObserver>(app.downgrade());
    if (auto registration = manager->add_observer(watcher)) {
        (void)m_state->set_registration(std::move(registration));
        log::info(log_target, "init_password_observer: observer registered");
    } else {
        log::error(log_target, "init_password_observer: add_observer returned None");
    }
    watcher = nullptr;
    (void)m_state->set_manager(std::move(manager));
}

// ---- import

namespace import {

namespace {

using Kind = PasswordManagerError::Kind;

// The one answer of an import, shared by the callback and the UI step.
struct ImportReply {
    std::mutex mutex;
    std::function<void(ImportAnswer)> done;
    // Tells a completion with nothing imported because conflicts were skipped from one where the
    // engine read nothing at all.
    std::atomic<bool> conflicts_seen{false};

    void answer(ImportAnswer value) {
        std::function<void(ImportAnswer)> taken;
        {
            std::lock_guard lock(mutex);
            // The first answer wins: the function is taken out under the lock, so a later call
            // finds it empty. It runs after the lock is released, so a long or re-entrant callback
            // holds nobody up.
            taken = std::exchange(done, nullptr);
        }
        if (taken) taken(std::move(value));
    }
};

// Follows one import from its conflicts to its completion. Its address marks the pending resolver
// as its own; that pointer is only compared, never followed.
class CsvImportCallback final : public cef::CsvImportCallback {
public:
    CsvImportCallback(std::shared_ptr<PasswordManager::State> state, platform::shell::WeakAppHandle app,
                      std::shared_ptr<ImportReply> reply)
        : m_state(std::move(state)), m_app(std::move(app)), m_reply(std::move(reply)) {}
    // Released without completing: the reply channel closes.
    ~CsvImportCallback() override {
        (void)m_state->take_pending(this);
        // Does nothing after a normal completion, which has used up the answer already.
        m_reply->answer(std::unexpected(error_of(Kind::UiThreadReplyLost)));
    }

    void on_import_conflicts(const std::vector<cef::RefPtr<cef::PasswordEntry>>& entries,
                             cef::RefPtr<cef::ImportConflictResolver> resolver) override {
        // Set before the resolver is checked, so conflicts count as seen even when there is no way
        // to decide them.
        m_reply->conflicts_seen = true;
        if (!resolver) {
            log::error(log_target, "CsvImportCallback::on_import_conflicts: resolver is None");
            return;
        }
        std::vector<PasswordEntryData> listed;
        // Copies the reference: the local resolver stays usable for the fallback below after
        // pending has moved into the state.
        PendingResolver pending{resolver, {}, this};
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i]) continue;
            listed.push_back(conversions::entry_to_data(*entries[i]));
            pending.engine_index.push_back(static_cast<std::int32_t>(i));
        }
        log::info(log_target, "CsvImportCallback::on_import_conflicts: {} conflicting entries", listed.size());
        const auto app = m_app.lock();
        if (!app) {
            log::warn(log_target, "CsvImportCallback::on_import_conflicts: APP_HANDLE not set, skip_all");
            // Nobody is left to ask, so the import is told to go on without the conflicting
            // entries.
            resolver->resolve(cef::ImportConflictAction::skip_all, {});
            return;
        }
        // Declared outside the locked block so that an older resolver is released after the lock
        // is given back.
        std::optional<PendingResolver> replaced;
        {
            std::lock_guard lock(m_state->resolver_mutex);
            // Stored before the event goes out; otherwise a quick answer from the window would
            // find no resolver.
            replaced = std::exchange(m_state->pending, std::move(pending));
        }
        replaced.reset();  // an older import's resolver goes undecided
        auto sent = app->emit_to(passwords_label(*app), events::PasswordImportConflictsEvent::event_name,
                                 bc::json::write(listed));
        // The question was never asked, so no answer will come. The stored resolver is withdrawn
        // first, then the conflicts are skipped through the local reference.
        if (!sent) {
            log::error(log_target,
                       "CsvImportCallback::on_import_conflicts: failed to emit event: {}, fallback skip_all",
                       sent.error().to_string());
            (void)m_state->take_pending(this);
            resolver->resolve(cef::ImportConflictAction::skip_all, {});
        }
    }

    void on_import_complete(int imported, int failed,
                            const std::vector<cef::PasswordImportFailure>& failures) override {
        (void)failed;
        events::EventPasswordImportComplete summary;
        summary.imported = imported;
        for (const auto& failure : failures) summary.failures.push_back(conversions::import_failure_to_data(failure));
        // Counted from the list and not taken from the engine's number, so the count and the rows
        // shown agree: three listed failures give 3, whatever the engine's total says.
        summary.failed = static_cast<std::int32_t>(summary.failures.size());
        log::info(log_target, "CsvImportCallback::on_import_complete: imported={}, failed={}", summary.imported,
                  summary.failed);
        (void)m_state->take_pending(this);
        // The window hears of the end before the caller's answer runs. A missing application or a
        // failed send does not hold the answer back.
        if (const auto app = m_app.lock()) {
            auto sent = app->emit_to(passwords_label(*app), events::PasswordImportCompleteEvent::event_name,
                                     bc::json::write(summary));
            if (!sent) {
                log::error(log_target, "CsvImportCallback::on_import_complete: failed to emit event: {}",
                           sent.error().to_string());
            }
        }
        // Nothing imported, nothing failed and no conflicts means the engine took no row from the
        // file. The same 0/0 after all conflicts were skipped is a normal end and is answered with
        // the summary.
        if (summary.imported == 0 && summary.failed == 0 && !m_reply->conflicts_seen) {
            log::warn(log_target, "import_passwords_csv: CEF rejected the CSV (0/0)");
            m_reply->answer(std::unexpected(error_of(Kind::CsvRejected)));
            return;
        }
        m_reply->answer(std::move(summary));
    }

private:
    std::shared_ptr<PasswordManager::State> m_state;
    platform::shell::WeakAppHandle m_app;
    std::shared_ptr<ImportReply> m_reply;
};

std::string_view action_name(cef::ImportConflictAction action) {
    switch (action) {
        case cef::ImportConflictAction::replace: return "Replace";
        case cef::ImportConflictAction::replace_all: return "ReplaceAll";
        case cef::ImportConflictAction::skip_all: return "SkipAll";
        case cef::ImportConflictAction::cancel: return "Cancel";
    }
    return "Cancel";
}

// The length of the leading run of ASCII, counted a word at a time (an import
// is almost all ASCII); it may stop up to 63 bytes short of a non-ASCII byte.
std::size_t ascii_prefix(std::string_view text) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Since i never passes the size, the subtraction cannot wrap. A text of 200 ASCII bytes is
    // taken in blocks at 0, 64 and 128 and gives 192; the caller looks at the last 8 bytes one by
    // one.
    for (; text.size() - i >= 64; i += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(text.data() + i);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                         _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        // The mask gathers the top bit of each byte. The OR keeps a top bit set in any of the 64
        // bytes, so a result other than zero means the block is not all ASCII.
        if (_mm_movemask_epi8(any) != 0) break;
    }
#endif
    // Does the whole work where SSE2 is missing. After the loop above it either has no full block
    // left or stops at once at the block that loop refused.
    while (text.size() - i >= 64) {
        std::uint64_t w[8];
        // Copied because the text may start at any address and must not be read through a pointer
        // to another type.
        std::memcpy(w, text.data() + i, sizeof w);
        if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & 0x8080808080808080ULL) != 0) break;
        i += 64;
    }
    return i;
}

}  // namespace

// Accepts only the shortest form of each code point, without surrogates and nothing above
// U+10FFFF; empty text passes. The bytes E2 82 AC start with 0x02, become 0x82 and then 0x20AC,
// the euro sign.
bool is_strict_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Runs of ASCII a word at a time: an import is almost all ASCII.
        i += ascii_prefix(text.substr(i));
        if (i == n) break;
        const auto c = static_cast<unsigned char>(text[i]);
        // Needed because ascii_prefix stops at block borders: ASCII bytes in the same block as a
        // non-ASCII one, or in the last partial block, come through here.
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        // C0 and C1 could only spell code points below 0x80 in two bytes, and F5 upward lies
        // beyond U+10FFFF. Those, and a continuation byte in first place, end in the last branch.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The bytes left include the lead byte, so one more than extra is needed: a three-byte
        // form with two bytes left gives 2 <= 2 and is refused before the loop could read past the
        // end.
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Two-byte forms need no length check, as their lead starts at C2. E0 80 80 gives 0, below
        // 0x800, and is refused as too long a form; ED A0 80 gives 0xD800, a surrogate.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

namespace {

// The header is no row.
std::size_t rows_of(std::size_t records) { return records == 0 ? 0 : records - 1; }

}  // namespace

// Four records count as three rows; a text with a header alone, or with nothing, counts as none.
std::size_t count_rows(std::string_view text) { return rows_of(platform::cef::passwords::csv::count_records(text)); }

// Reads the file once, counting records on the way, then refuses in this order: too large, not
// UTF-8, no rows, too many rows. Each refusal after the read wipes the text first, so passwords do
// not stay behind in freed memory.
std::expected<std::string, types::error::Error> load_csv_file(const std::filesystem::path& path) {
    auto unreadable = [&](std::string_view why) {
        log::warn(log_target, "read_csv_file: {}: {}", path.string(), why);
        return std::unexpected(error_of(Kind::CsvReadFailed));
    };
    // Non-blocking, so that opening a named pipe without a writer does not hang, and without
    // taking a terminal as the controlling one. The type is then checked on the open descriptor,
    // so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return unreadable(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return unreadable("not a regular file");
    }
    std::string text;
    std::size_t got = 0;
    int read_error = 0;
    platform::cef::passwords::csv::RecordCounter counter;
    // Read straight into the string, without zero-filling it first.
    text.resize_and_overwrite(max_csv_bytes + 1, [&](char* buffer, std::size_t size) {
        // The buffer is one byte larger than the limit. A file of exactly max_csv_bytes passes; a
        // longer one fills the extra byte and is refused below without being read to its end.
        while (got < size) {
            const auto n = ::read(fd, buffer + got, std::min<std::size_t>(size - got, 65536));
            // A signal interrupted the read before any byte came; it is tried again at the same
            // place.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                read_error = errno;
                break;
            }
            if (n == 0) break;
            // Counted and checked in pieces, while the bytes are still in the cache.
            counter.feed(std::string_view(buffer + got, static_cast<std::size_t>(n)));
            got += static_cast<std::size_t>(n);
        }
        // Becomes the string's length, so the part of the buffer that was never written is not
        // part of the text.
        return got;
    });
    ::close(fd);
    if (read_error != 0) {
        // What was read before the error may hold passwords already.
        platform::os::keychain::wipe(text);
        return unreadable(std::strerror(read_error));
    }
    auto refuse = [&](Kind kind) {
        platform::os::keychain::wipe(text);
        return std::unexpected(error_of(kind));
    };
    if (got > max_csv_bytes) return refuse(Kind::CsvTooLarge);
    // Pure ASCII is valid UTF-8, so the second pass over the text is made only when the counter
    // met another byte.
    if (!counter.ascii() && !is_strict_utf8(text)) return refuse(Kind::CsvNotUtf8);
    const auto rows = rows_of(counter.records());
    log::info(log_target, "check_password_count: bytes={}, passwords={}", got, rows);
    if (rows == 0) return refuse(Kind::CsvEmpty);
    if (rows > max_csv_rows) return refuse(Kind::CsvTooManyPasswords);
    return text;
}

}  // namespace import

// Takes over the text and answers through done: on the caller's thread when there is no manager or
// the post is refused, otherwise from the import's callback. The step captures the shared state
// and not this object, so the object may go while the import runs.
void PasswordManager::import_csv(const platform::shell::AppHandle& app, std::string csv,
                                 std::function<void(import::ImportAnswer)> done) const {
    using import::CsvImportCallback;
    using import::ImportReply;
    using import::log_target;
    using Kind = PasswordManagerError::Kind;
    auto manager = engine();
    if (!manager) {
        log::warn(log_target, "import_passwords_csv: global PM not available");
        platform::os::keychain::wipe(csv);
        done(std::unexpected(error_of(Kind::Unavailable)));
        return;
    }
    auto reply = std::make_shared<ImportReply>();
    reply->done = std::move(done);
    const bool posted = ui_thread::run_on_cef_ui(
        [state = m_state, app = app.downgrade(), manager = std::move(manager), reply, csv = std::move(csv)]() mutable {
            auto callback = cef::make_ref<CsvImportCallback>(std::move(state), std::move(app), reply);
            // A refusal is only logged: once the callback is released unused, its destructor gives
            // the caller the error.
            if (!manager->import_csv(csv, callback)) {
                log::warn(log_target, "import_passwords_csv: CEF returned 0 (failure)");
            }
            // The step owns the text and wipes it as soon as the engine call has returned, without
            // waiting for the import's end.
            platform::os::keychain::wipe(csv);
        });
    if (!posted) {
        log::warn(log_target, "import_passwords_csv: result channel dropped");
        // The step never ran, so no callback exists whose release could answer; it has to be done
        // here.
        reply->answer(std::unexpected(error_of(Kind::UiThreadReplyLost)));
    }
}

// Passes the person's decision to the engine. The resolver is taken out first, so a second answer
// to the same conflicts gets false. True means that the step was posted, not that the engine has
// finished with it.
bool PasswordManager::resolve_import_conflicts(cef::ImportConflictAction action,
                                               const std::vector<std::int32_t>& indices) const {
    using import::log_target;
    auto pending = m_state->take_pending();
    if (!pending) {
        log::warn(log_target, "resolve_import_conflicts: no active resolver");
        return false;
    }
    log::info(log_target, "resolve_import_conflicts: action={}, indices_len={}", import::action_name(action),
              indices.size());
    std::vector<std::int32_t> engine_indices;
    // Only replace names single entries; for the other actions the list stays empty and the given
    // indices are not looked at.
    if (action == cef::ImportConflictAction::replace) {
        std::vector<bool> taken(pending->engine_index.size(), false);
        std::size_t ignored = 0;
        for (const auto index : indices) {
            // Indices come from the front end and count the listed entries. With engine positions
            // 0 and 2, the input 1, 1, 5 gives just engine index 2: the repeat and the one out of
            // range are ignored and counted for the log.
            if (index < 0 || static_cast<std::size_t>(index) >= taken.size() ||
                taken[static_cast<std::size_t>(index)]) {
                ++ignored;
                continue;
            }
            taken[static_cast<std::size_t>(index)] = true;
            engine_indices.push_back(pending->engine_index[static_cast<std::size_t>(index)]);
        }
        if (ignored > 0) {
            log::warn(log_target, "resolve_import_conflicts: ignoring {} index(es) outside the conflict list", ignored);
        }
    }
    return ui_thread::run_on_cef_ui(
        [resolver = std::move(pending->resolver), action, engine_indices = std::move(engine_indices)]() mutable {
            resolver->resolve(action, std::move(engine_indices));
            // Dropped inside the step, so this reference ends on the UI thread and not wherever
            // the closure is destroyed.
            resolver = nullptr;
        });
}

}  // namespace bc::plugins::browser::password_manager
