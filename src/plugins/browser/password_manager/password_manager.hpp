#pragma once

// Saved passwords as the front end sees them: the engine's password manager
// (kept by PasswordManager once its observer is registered), the conversions
// between engine entries and records, add/update/remove, the listing, and the
// observer that turns each change notice into an event for the window
// "passwords" (after an analytics capture).
//
// Threads: engine calls, conversions, visits and notices on the engine's UI
// thread; the operations and the listing block a runtime task (never the UI
// thread) until the UI thread answers. No password reaches a log line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/objects.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/browser/events/events.hpp"
#include "runtime/oneshot.hpp"
#include "types/error.hpp"

namespace bc::plugins::browser::password_manager {

namespace cef = platform::cef;
using events::PasswordEntryData;
using events::PasswordImportFailureData;
using events::PasswordOperationResult;

namespace conversions {
PasswordEntryData entry_to_data(const cef::PasswordEntry& entry);
// Null when the engine gives no entry.
cef::RefPtr<cef::PasswordEntry> build_cef_entry(std::string_view url, std::string_view username,
                                                std::string_view password, std::string_view note);
PasswordImportFailureData import_failure_to_data(const cef::PasswordImportFailure& failure);
}  // namespace conversions

namespace ops {
inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::password_manager::ops";

enum class PasswordOpKind : std::uint8_t { Add, Update, Remove };
// "add_password", "update_password", "remove_password".
std::string_view op_name(PasswordOpKind kind);

}  // namespace ops

namespace visitor {
inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::password_manager::visitor";

// Shared by the waiting listing and the engine's visitor; the list is
// delivered once, by flush or by the release of the last share (any thread).
class PasswordCollector {
public:
    explicit PasswordCollector(runtime::OneShotSender<std::vector<PasswordEntryData>> sender)
        : m_sender(std::move(sender)) {}
    PasswordCollector(const PasswordCollector&) = delete;
    PasswordCollector& operator=(const PasswordCollector&) = delete;
    ~PasswordCollector() { flush(); }

    void append(PasswordEntryData entry);
    void flush();

private:
    std::mutex m_entries_mutex;
    std::vector<PasswordEntryData> m_entries;
    std::mutex m_sender_mutex;
    std::optional<runtime::OneShotSender<std::vector<PasswordEntryData>>> m_sender;
};

class CollectingPasswordVisitor final : public cef::PasswordVisitor {
public:
    explicit CollectingPasswordVisitor(std::shared_ptr<PasswordCollector> collector)
        : m_collector(std::move(collector)) {}
    bool visit(const cef::RefPtr<cef::PasswordEntry>& entry, int index, int total) override;

private:
    std::shared_ptr<PasswordCollector> m_collector;
};
}  // namespace visitor

namespace observer {
inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::password_manager::observer";

enum class ChangeKind : std::uint8_t { Added, Changed, Removed };

// Tells the application it was registered for, while that lives.
class PasswordObserver final : public cef::PasswordObserver {
public:
    explicit PasswordObserver(platform::shell::WeakAppHandle app) : m_app(std::move(app)) {}
    void on_password_added(const cef::RefPtr<cef::PasswordEntry>& entry) override;
    void on_password_changed(const cef::RefPtr<cef::PasswordEntry>& entry) override;
    void on_password_removed(const cef::RefPtr<cef::PasswordEntry>& entry) override;

private:
    platform::shell::WeakAppHandle m_app;
};

// The shared procedure of the three notices; nothing is sent without `app`.
void on_password_change(ChangeKind kind, const cef::PasswordEntry* entry,
                        const std::optional<platform::shell::AppHandle>& app);
}  // namespace observer

}  // namespace bc::plugins::browser::password_manager

// The front end's decision names.
namespace bc::platform::cef {
constexpr auto json_enum(bc::json::Tag<ImportConflictAction>) {
    using A = ImportConflictAction;
    return bc::json::enumeration<A>(
        "ImportConflictAction",
        {{A::replace, "replace"}, {A::replace_all, "replaceAll"}, {A::skip_all, "skipAll"}, {A::cancel, "cancel"}});
}
}  // namespace bc::platform::cef

namespace bc::plugins::browser::password_manager {

namespace import {
inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::password_manager::import";

inline constexpr std::size_t max_csv_bytes = 1024000;
inline constexpr std::size_t max_csv_rows = 3000;

// Blocking (a blocking pool thread). The file's text, or 503 (not a regular
// file, unreadable; opened without blocking, so a FIFO never holds the
// thread), 504, 505 (strict UTF-8), 506 or 507.
std::expected<std::string, types::error::Error> load_csv_file(const std::filesystem::path& path);
// The data rows of CSV text as load_csv_file counts them: the header not
// counted, malformed records counted, blank lines not records.
std::size_t count_rows(std::string_view text);
// Whether `text` is valid UTF-8 (no overlong forms, no surrogates).
bool is_strict_utf8(std::string_view text);

using ImportAnswer = std::expected<events::EventPasswordImportComplete, types::error::Error>;
}  // namespace import

// The engine's password manager as one application uses it: the manager and
// its observer's registration, kept once the observer is registered, and the
// resolver of the import waiting for the person's decision. Made once by the
// composition root; tests make their own. The engine's import callback holds
// its state, never the object.
class PasswordManager {
public:
    PasswordManager();

    // UI thread (at Ready): takes the engine's manager and registers the
    // change observer, whose events go to `app`. Once: a later call keeps
    // what the first stored.
    void init_observer(const platform::shell::AppHandle& app) const;
    // The manager; null until init_observer stored it. Any thread.
    cef::RefPtr<cef::PasswordManager> engine() const;
    bool has_observer_registration() const;

    // Never fail: no manager gives "pmNotInitialized", a post the engine
    // refused or dropped (or left unanswered past ui_thread's bound)
    // "unknown", both with raw status 4294967295.
    PasswordOperationResult run_op(std::string url, std::string username, std::string password, std::string note,
                                   ops::PasswordOpKind kind) const;
    PasswordOperationResult add(std::string url, std::string username, std::string password, std::string note) const;
    PasswordOperationResult update(std::string url, std::string username, std::string password, std::string note) const;
    PasswordOperationResult remove(std::string url, std::string username) const;

    // Every saved entry in the engine's order; 501 without a manager, 502
    // when the post was refused or the list never came (within ui_thread's
    // bound).
    std::expected<std::vector<PasswordEntryData>, types::error::Error> visit_all() const;

    // Hands the text to the manager's import; `done` is called once, on the
    // UI thread with the summary (or 508 for an import that did nothing), or
    // at once with 501 (no manager) or 502 (the post was refused, or the
    // engine let go of the import without completing it). The import's
    // questions and its summary go to `app`'s passwords window while the
    // application lives.
    void import_csv(const platform::shell::AppHandle& app, std::string csv,
                    std::function<void(import::ImportAnswer)> done) const;

    // Hands a decision to the pending resolver: false when none is pending or
    // the post was refused. Indices count the conflicts event's list; ones
    // outside it are dropped (logged).
    bool resolve_import_conflicts(cef::ImportConflictAction action, const std::vector<std::int32_t>& indices) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace bc::plugins::browser::password_manager
