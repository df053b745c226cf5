// The sealed store's CSV import.
//
// Columns by header (trimmed, any case): url, website, origin or login_uri;
// username or login; password; note, notes or comment. Without a URL or a
// password column nothing is imported and nothing fails (0/0).
// Row reasons: 0 malformed or the store full, 1 no password, 2 no URL,
// 3 not http(s), 4-7 the URL, password, username or note over its limit,
// 9 an identity repeated in the file (and a conflict not replaced), 10
// cancelled. A stored identity with the same password counts as imported,
// unchanged; with another password it is a conflict, asked about once with
// every conflict in file order.

#include <algorithm>
#include <atomic>
#include <set>

#include "platform/cef/engine.hpp"
#include "platform/cef/passwords/csv.hpp"
#include "platform/cef/passwords/sealed_store.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::platform::cef::passwords {

namespace {

// The numbers reach the callback as they are, in each PasswordImportFailure. A row without a
// reason carries -1, so every code has to stay at 0 or above: apply_import and finish_import tell
// failed rows by `reason >= 0`.
enum Reason : int {
    kMalformed = 0,
    kMissingPassword = 1,
    kMissingUrl = 2,
    kInvalidUrlReason = 3,
    kLongUrl = 4,
    kLongPassword = 5,
    kLongUsername = 6,
    kLongNote = 7,
    kConflict = 9,
    kCancelled = 10,
};

// Makes header names comparable: " URL\t" has its first kept character at 1 and its last at 3, so
// three characters are taken and lowered to "url". Text of only spaces and tabs gives an empty
// name, which matches no column.
std::string lower_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Positions in the header row; -1 means the file has no such column, which field_at turns into an
// empty value.
struct Columns {
    int url = -1, username = -1, password = -1, note = -1;
};

Columns columns_of(const std::vector<std::string>& header) {
    Columns c;
    for (int i = 0; i < static_cast<int>(header.size()); ++i) {
        const auto name = lower_trimmed(header[static_cast<std::size_t>(i)]);
        // The first matching header wins. With "website,password,url" the URL column is 0, and the
        // later "url" at 2 is ignored because the slot is no longer negative.
        auto take = [&](int& slot) {
            if (slot < 0) slot = i;
        };
        if (name == "url" || name == "website" || name == "origin" || name == "login_uri") take(c.url);
        if (name == "username" || name == "login") take(c.username);
        if (name == "password") take(c.password);
        if (name == "note" || name == "notes" || name == "comment") take(c.note);
    }
    return c;
}

// Rows may be shorter than the header, so an index past the end reads as empty, just like a
// missing column. The result is a copy, which lets parse_import wipe the record's own fields
// afterwards.
std::string field_at(const csv::Record& record, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= record.fields.size()) return {};
    return record.fields[static_cast<std::size_t>(index)];
}

}  // namespace

// What one import carries from the parsing thread to the UI thread. The three lists hold positions
// in `rows`, so rows must not be added, removed or reordered once apply_import has sorted them. A
// row with a reason is in none of the lists.
struct SealedPasswordStore::ImportPlan {
    struct Row {
        StoredEntry entry;
        int reason = -1;  // -1: importable
    };
    std::vector<Row> rows;
    // Filled on the UI thread: rows by their fate against the stored list.
    std::vector<std::size_t> added;      // new identities
    std::vector<std::size_t> unchanged;  // stored with the same password
    std::vector<std::size_t> conflicts;  // stored with another password, file order
};

namespace {

// Takes the text by reference so that it can wipe the caller's buffer, passwords and all, once the
// rows hold their own copies. An empty text never reaches the header step and gives a plan without
// rows.
std::shared_ptr<SealedPasswordStore::ImportPlan> parse_import(std::string& text) {
    auto plan = std::make_shared<SealedPasswordStore::ImportPlan>();
    bool header = true;
    Columns columns;
    bool usable = true;
    std::set<std::string> seen;
    csv::read(text, [&](csv::Record& record) {
        if (header) {
            header = false;
            columns = columns_of(record.fields);
            usable = columns.url >= 0 && columns.password >= 0;
            // Returning false stops the reader at the header, so no row is built when the URL or
            // password column is missing.
            return usable;
        }
        SealedPasswordStore::ImportPlan::Row row;
        row.entry = StoredEntry(field_at(record, columns.url), field_at(record, columns.username),
                                field_at(record, columns.password), field_at(record, columns.note));
        const auto& e = row.entry;
        // The first test that matches gives the row its one reason, so the order decides what is
        // reported: a row with neither password nor URL fails with 1, not 2.
        if (record.malformed) {
            row.reason = kMalformed;
        } else if (e.password.empty()) {
            row.reason = kMissingPassword;
        } else if (e.url.empty()) {
            row.reason = kMissingUrl;
        } else if (e.url.size() > max_url_bytes) {
            row.reason = kLongUrl;
        } else if (e.password.size() > max_field_bytes) {
            row.reason = kLongPassword;
        } else if (e.username.size() > max_field_bytes) {
            row.reason = kLongUsername;
        } else if (e.note.size() > max_field_bytes) {
            row.reason = kLongNote;
        } else if (e.identity.empty()) {
            // Tested after the lengths, so an overlong URL is reported as too long even when it
            // has no usable origin either.
            row.reason = kInvalidUrlReason;
        } else if (!seen.insert(e.identity).second) {
            // Reached only by rows that passed all the other tests, so a bad row does not claim
            // its identity. If the first row for an account lacks a password and the second has
            // one, the second is imported; a third complete one gets 9.
            row.reason = kConflict;
        }
        for (auto& field : record.fields) os::keychain::wipe(field);
        plan->rows.push_back(std::move(row));
        return true;
    });
    os::keychain::wipe(text);
    if (!usable) plan->rows.clear();
    return plan;
}

// Answers once; released undecided, it cancels.
class StoreImportResolver final : public ImportConflictResolver {
public:
    StoreImportResolver(RefPtr<SealedPasswordStore> store, std::shared_ptr<SealedPasswordStore::ImportPlan> plan,
                        RefPtr<CsvImportCallback> callback)
        : m_store(std::move(store)), m_plan(std::move(plan)), m_callback(std::move(callback)) {}
    // Covers a callback that drops the resolver without answering. After a resolve() the flag in
    // decide() is already set, so this call does nothing.
    ~StoreImportResolver() override { decide(ImportConflictAction::cancel, {}); }

    void resolve(ImportConflictAction action, std::vector<std::int32_t> indices) override {
        decide(action, std::move(indices));
    }

private:
    void decide(ImportConflictAction action, std::vector<std::int32_t> indices) {
        // The exchange lets exactly one caller through, even if resolve() is called twice or from
        // several threads. The posted task holds its own references to store, plan and callback,
        // so it does not need the resolver to live on.
        if (m_decided.exchange(true)) return;
        (void)cef_post_task(ThreadId::ui, make_task([store = m_store, plan = m_plan, callback = m_callback, action,
                                                     indices = std::move(indices)] {
                                store->finish_import(plan, action, indices, callback);
                            }));
    }

    RefPtr<SealedPasswordStore> m_store;
    std::shared_ptr<SealedPasswordStore::ImportPlan> m_plan;
    RefPtr<CsvImportCallback> m_callback;
    std::atomic<bool> m_decided{false};
};

}  // namespace

// True means only that the import was started; its outcome arrives through the callback. The text
// is copied into the task because the view need not outlive this call.
bool SealedPasswordStore::import_csv(std::string_view csv, RefPtr<CsvImportCallback> callback) {
    if (!callback) return false;
    // Held by both the blocking task and the UI task, so the store lives until the plan has been
    // applied.
    RefPtr<SealedPasswordStore> self(this);
    (void)runtime::Runtime::global().spawn_blocking([self, callback, text = std::string(csv)]() mutable {
        auto plan = parse_import(text);
        (void)cef_post_task(ThreadId::ui, make_task([self, plan, callback] { self->apply_import(plan, callback); }));
    });
    return true;
}

void SealedPasswordStore::apply_import(std::shared_ptr<ImportPlan> plan, RefPtr<CsvImportCallback> callback) {
    std::vector<RefPtr<PasswordEntry>> asked;
    {
        // The comparison with the stored list needs the lock, but it is released before
        // finish_import, which takes it itself, and before the callback runs.
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < plan->rows.size(); ++i) {
            const auto& row = plan->rows[i];
            if (row.reason >= 0) continue;
            const auto at = find(row.entry.identity);
            if (at < 0) {
                plan->added.push_back(i);
            } else if (m_entries[static_cast<std::size_t>(at)].password == row.entry.password) {
                plan->unchanged.push_back(i);
            } else {
                // `conflicts` and `asked` grow together, so position k in the list shown to the
                // callback is position k in `conflicts`. finish_import relies on this to read the
                // indices that come back.
                plan->conflicts.push_back(i);
                const auto& e = row.entry;
                asked.push_back(make_ref<PasswordEntry>(e.url, e.username, e.password, e.note));
            }
        }
    }
    if (asked.empty()) {
        // Without conflicts there is nothing to ask, and skip_all has nothing to skip: the new
        // rows are simply written.
        finish_import(plan, ImportConflictAction::skip_all, {}, callback);
        return;
    }
    callback->on_import_conflicts(asked,
                                  make_ref<StoreImportResolver>(RefPtr<SealedPasswordStore>(this), plan, callback));
}

void SealedPasswordStore::finish_import(const std::shared_ptr<ImportPlan>& plan, ImportConflictAction action,
                                        const std::vector<std::int32_t>& indices,
                                        const RefPtr<CsvImportCallback>& callback) {
    std::vector<PasswordImportFailure> failures;
    auto fail_row = [&](std::size_t i, int reason) {
        failures.push_back({plan->rows[i].entry.url, plan->rows[i].entry.username, reason});
    };
    // A cancelled import writes nothing and reports every row with 10, including unchanged rows
    // and those that already had another reason.
    if (action == ImportConflictAction::cancel) {
        for (std::size_t i = 0; i < plan->rows.size(); ++i) fail_row(i, kCancelled);
        callback->on_import_complete(0, static_cast<int>(failures.size()), failures);
        return;
    }
    // One flag per conflict. With three conflicts, `replace` and the indices {0, 2, 7} give true,
    // false, true, and 7 is ignored as out of range. With skip_all all flags stay false.
    std::vector<bool> replace(plan->conflicts.size(), action == ImportConflictAction::replace_all);
    if (action == ImportConflictAction::replace) {
        for (const auto index : indices) {
            if (index >= 0 && static_cast<std::size_t>(index) < replace.size())
                replace[static_cast<std::size_t>(index)] = true;
        }
    }
    std::vector<std::size_t> written_added;
    std::vector<std::size_t> written_changed;
    std::vector<int> reasons(plan->rows.size(), -1);
    for (std::size_t i = 0; i < plan->rows.size(); ++i) reasons[i] = plan->rows[i].reason;
    int code = kPasswordOk;
    {
        std::lock_guard lock(m_mutex);
        // Changes go into a copy, so a failed commit leaves the stored list as it was.
        auto next = m_entries;
        for (const auto i : plan->added) {
            // Counts the stored entries and those just added. With room for two and three new
            // rows, the first two in file order go in and the third gets reason 0.
            if (next.size() >= max_entries) {
                reasons[i] = kMalformed;
                continue;
            }
            next.push_back(plan->rows[i].entry);
            written_added.push_back(i);
        }
        for (std::size_t k = 0; k < plan->conflicts.size(); ++k) {
            const auto i = plan->conflicts[k];
            if (!replace[k]) {
                reasons[i] = kConflict;
                continue;
            }
            for (auto& e : next) {
                if (e.identity == plan->rows[i].entry.identity) e = plan->rows[i].entry;
            }
            written_changed.push_back(i);
        }
        // An import that changes nothing does not rewrite the file.
        if (!written_added.empty() || !written_changed.empty()) code = commit(std::move(next));
    }
    if (code != kPasswordOk) {
        // The commit is all or nothing, so when it fails every row it would have written turns
        // into a failure. Unchanged rows still count as imported.
        for (const auto i : written_added) reasons[i] = kMalformed;
        for (const auto i : written_changed) reasons[i] = kMalformed;
        written_added.clear();
        written_changed.clear();
    }
    // Observers are told only after the write succeeded and with the lock released.
    for (const auto i : written_added) notify(&PasswordObserver::on_password_added, plan->rows[i].entry);
    for (const auto i : written_changed) notify(&PasswordObserver::on_password_changed, plan->rows[i].entry);
    // Collecting failures in one pass at the end keeps them in file order, whichever step set the
    // reason.
    for (std::size_t i = 0; i < plan->rows.size(); ++i) {
        if (reasons[i] >= 0) fail_row(i, reasons[i]);
    }
    // Each row ends up either here or among the failures, so the two counts add up to the number
    // of rows.
    const auto imported = static_cast<int>(written_added.size() + written_changed.size() + plan->unchanged.size());
    callback->on_import_complete(imported, static_cast<int>(failures.size()), failures);
}

}  // namespace bc::platform::cef::passwords
