#include "plugins/browser/password_manager/password_manager.hpp"

#include <atomic>

#include "analytics/state.hpp"
#include "platform/cef/engine.hpp"
#include "platform/shell/app.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::browser::password_manager {

namespace {

using types::error::PasswordManagerError;

struct Slots {
    std::mutex mutex;
    cef::RefPtr<cef::PasswordManager> manager;
    cef::RefPtr<cef::Registration> registration;
    // Readers without the lock see the manager once this is set.
    std::atomic<cef::PasswordManager*> published{nullptr};
};

Slots& SLOTS() {
    static auto* slots = new Slots();  // lives for the process
    return *slots;
}

types::error::Error error_of(PasswordManagerError::Kind kind) { return PasswordManagerError(kind).to_error(); }

}  // namespace

// ---- state

namespace state {

cef::RefPtr<cef::PasswordManager> global_pm() {
    auto& slots = SLOTS();
    if (!slots.published.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(slots.mutex);
    return slots.manager;
}

bool set_global_pm(cef::RefPtr<cef::PasswordManager> manager) {
    auto& slots = SLOTS();
    std::lock_guard lock(slots.mutex);
    if (slots.manager || !manager) return false;
    slots.manager = std::move(manager);
    slots.published.store(slots.manager.get(), std::memory_order_release);
    return true;
}

bool set_observer_registration(cef::RefPtr<cef::Registration> registration) {
    auto& slots = SLOTS();
    std::lock_guard lock(slots.mutex);
    if (slots.registration || !registration) return false;
    slots.registration = std::move(registration);
    return true;
}

bool has_observer_registration() {
    auto& slots = SLOTS();
    std::lock_guard lock(slots.mutex);
    return slots.registration != nullptr;
}

}  // namespace state

// ---- conversions

namespace conversions {

PasswordEntryData entry_to_data(const cef::PasswordEntry& entry) {
    return {entry.url(), entry.username(), entry.password(), entry.note()};
}

cef::RefPtr<cef::PasswordEntry> build_cef_entry(std::string_view url, std::string_view username,
                                                std::string_view password, std::string_view note) {
    return cef::cef_password_entry_create(url, username, password, note);
}

PasswordImportFailureData import_failure_to_data(const cef::PasswordImportFailure& failure) {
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

PasswordOperationResult run_password_op(std::string url, std::string username, std::string password,
                                        std::string note, PasswordOpKind kind) {
    using events::PasswordOperationStatus;
    const auto name = op_name(kind);
    log::info(log_target, "{}: start", name);
    auto manager = state::global_pm();
    if (!manager) {
        log::error(log_target, "{}: global PM not available", name);
        return {PasswordOperationStatus::PmNotInitialized, events::no_engine_answer, false};
    }
    auto answer = ui_thread::dispatch_cef_ui([manager = std::move(manager), url = std::move(url),
                                              username = std::move(username), password = std::move(password),
                                              note = std::move(note), kind, name]() mutable {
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
        PasswordOperationResult result{events::password_status_of(raw), raw, code == cef::kPasswordOk};
        log::info(log_target, "{}: status={}, raw_status={}, accepted={}", name, events::debug_name(result.status),
                  raw, result.accepted);
        return result;
    });
    if (!answer) return {PasswordOperationStatus::Unknown, events::no_engine_answer, false};
    return *answer;
}

PasswordOperationResult add_password(std::string url, std::string username, std::string password, std::string note) {
    return run_password_op(std::move(url), std::move(username), std::move(password), std::move(note),
                           PasswordOpKind::Add);
}

PasswordOperationResult update_password(std::string url, std::string username, std::string password,
                                        std::string note) {
    return run_password_op(std::move(url), std::move(username), std::move(password), std::move(note),
                           PasswordOpKind::Update);
}

PasswordOperationResult remove_password(std::string url, std::string username) {
    return run_password_op(std::move(url), std::move(username), {}, {}, PasswordOpKind::Remove);
}

}  // namespace ops

// ---- visitor

namespace visitor {

void PasswordCollector::append(PasswordEntryData entry) {
    std::lock_guard lock(m_entries_mutex);
    m_entries.push_back(std::move(entry));
}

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
    if (index + 1 >= total) m_collector->flush();
    return true;
}

std::expected<std::vector<PasswordEntryData>, types::error::Error> visit_all_passwords() {
    auto manager = state::global_pm();
    if (!manager) {
        log::warn(log_target, "visit_all_passwords: global PM not available");
        return std::unexpected(error_of(PasswordManagerError::Kind::Unavailable));
    }
    auto [sender, receiver] = runtime::oneshot<std::vector<PasswordEntryData>>();
    auto collector = std::make_shared<PasswordCollector>(std::move(sender));
    const bool posted = ui_thread::run_on_cef_ui([manager = std::move(manager), share = collector]() mutable {
        auto visitor = cef::make_ref<CollectingPasswordVisitor>(std::move(share));
        if (!manager->visit_all(visitor)) {
            log::warn(log_target, "visit_all_passwords: CEF returned 0 (fail to start visit)");
        }
    });
    collector.reset();
    // A refused post keeps its closure (and the collector's share) alive unrun.
    if (posted) {
        auto list = receiver.wait_for(ui_thread::dispatch_answer_bound);
        if (list) return std::move(*list);
    }
    log::warn(log_target, "visit_all_passwords: result channel dropped");
    return std::unexpected(error_of(PasswordManagerError::Kind::UiThreadReplyLost));
}

}  // namespace visitor

// ---- observer

namespace observer {

namespace {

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
    return {"on_password_added", events::PasswordAddedEvent::event_name, A::Added};
}

}  // namespace

void PasswordObserver::on_password_added(const cef::RefPtr<cef::PasswordEntry>& entry) {
    on_password_change(ChangeKind::Added, entry.get());
}
void PasswordObserver::on_password_changed(const cef::RefPtr<cef::PasswordEntry>& entry) {
    on_password_change(ChangeKind::Changed, entry.get());
}
void PasswordObserver::on_password_removed(const cef::RefPtr<cef::PasswordEntry>& entry) {
    on_password_change(ChangeKind::Removed, entry.get());
}

void on_password_change(ChangeKind kind, const cef::PasswordEntry* entry) {
    const auto row = row_of(kind);
    if (!entry) {
        log::error(log_target, "PasswordObserver::{}: entry is None", row.callback);
        return;
    }
    auto data = conversions::entry_to_data(*entry);
    const auto app = platform::shell::global_app_handle();
    if (!app) {
        log::warn(log_target, "PasswordObserver::{}: APP_HANDLE not set", row.callback);
        return;
    }
    if (const auto* analytics_state = app->try_state<analytics::AnalyticsState>()) {
        analytics_state->capture(analytics::events::PasswordEntryChanged{.kind = row.analytics_kind});
    }
    auto sent = events::emit_named_to(events::passwords_window_label, row.event, bc::json::write(data));
    if (!sent) {
        log::error(log_target, "PasswordObserver::{}: failed to emit event: {}", row.callback,
                   sent.error().to_string());
    }
}

void init_password_observer() {
    startup_journal::record("plugins::browser::password_manager::observer::init_password_observer");
    auto manager = cef::cef_password_manager_get_global();
    if (!manager) {
        log::warn(log_target, "init_password_observer: password_manager_get_global returned None");
        return;
    }
    auto watcher = cef::make_ref<PasswordObserver>();
    if (auto registration = manager->add_observer(watcher)) {
        (void)state::set_observer_registration(std::move(registration));
        log::info(log_target, "init_password_observer: observer registered");
    } else {
        log::error(log_target, "init_password_observer: add_observer returned None");
    }
    watcher = nullptr;
    (void)state::set_global_pm(std::move(manager));
}

}  // namespace observer

namespace testing {

void reset() {
    auto& slots = SLOTS();
    std::lock_guard lock(slots.mutex);
    slots.published.store(nullptr, std::memory_order_release);
    slots.manager = nullptr;
    slots.registration = nullptr;
}

}  // namespace testing

}  // namespace bc::plugins::browser::password_manager
