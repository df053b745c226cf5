/*
 * Runs the full-text stage of a search over the files the walk found. search_index cuts the list
 * into batches; for one batch it derives a writer plan from SEARCH_INDEX_HEAP, makes a temporary
 * folder, fills a database in it and queries that database, then lets both go before the next
 * batch. A batch that cannot be planned or built is skipped, while a cancel or an error in the
 * query step ends the pass. The set of reported paths is carried across batches, so a path goes to
 * the sink once. The document hook and the set of live folders are process-wide, each behind its
 * own mutex. A separate sweep removes folders left by ended processes, which it recognises by the
 * process id in their names.
 */
#include "plugins/files/search/search_index.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "platform/os/fs/fs.hpp"
#include "plugins/files/file_metadata/system_type.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"
#include "util/lower_case.hpp"
#include "util/text.hpp"

namespace bc::plugins::files::search {

namespace fs = platform::os::fs;
using types::search::SearchEventData;

namespace {

constexpr std::string_view index_log_target = "bc::plugins::files::search::search";
constexpr std::size_t index_batch_files = 5000;
constexpr std::uint64_t index_whole_read_limit = 262'144;
constexpr std::uint64_t index_size_limit = 52'428'800;
// Counted in documents, not files: a large file adds one document per piece, and folders count
// too.
constexpr std::size_t index_commit_interval = 500;
constexpr int index_hit_limit = 1000;
constexpr std::uint64_t index_default_heap = 10'000'000;
constexpr std::uint64_t index_min_per_thread = 15'000'000;
constexpr std::uint64_t index_max_per_thread = 4'293'967'294;
constexpr std::uint64_t index_max_threads = 8;
constexpr std::string_view index_folder_prefix = "brindlecourt-search-";

// Held while the hook runs, so a hook that calls set_document_hook would deadlock, and searches
// running side by side take turns in it.
std::mutex g_index_hook_mutex;
std::function<void(std::string_view, std::size_t)> g_index_document_hook;

// The folders of index batches being built or searched in this process.
std::mutex g_index_folders_mutex;
std::set<std::string>& index_folders() {
    // Allocated and not deleted, so no destructor runs at exit while a search thread may still be
    // using the set.
    static auto* const folders = new std::set<std::string>();  // lives until exit
    return *folders;
}

// One batch's folder: made with mkdtemp (0700) under the temporary folder,
// named with the process id so that a later process can sweep it, and
// deleted with its contents when the batch ends however it ends.
class IndexFolder {
public:
    static std::optional<IndexFolder> create() {
        std::string pattern =
            (index_temp_parent() / (std::string(index_folder_prefix) + std::to_string(::getpid()) + "-XXXXXX"))
                .string();
        fs::before_mutation("mkdtemp", pattern);
        // mkdtemp replaces the X characters in place, so from here on pattern is the real path.
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        std::lock_guard lock(g_index_folders_mutex);
        index_folders().insert(pattern);
        return IndexFolder(std::move(pattern));
    }
    // The exchange leaves the source empty, which a plain string move does not guarantee; the
    // destructor relies on it, or the moved-from object would delete the folder still in use.
    IndexFolder(IndexFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    IndexFolder& operator=(IndexFolder&&) = delete;
    ~IndexFolder() {
        if (m_path.empty()) return;
        std::error_code ignored;
        // The folder is removed before its name leaves the set, so live_index_folders counts it
        // until the removal has been tried. An error is ignored; what remains carries this
        // process's id and is left to the sweep of a later process.
        std::filesystem::remove_all(m_path, ignored);
        std::lock_guard lock(g_index_folders_mutex);
        index_folders().erase(m_path);
    }
    const std::string& path() const { return m_path; }

private:
    explicit IndexFolder(std::string path) : m_path(std::move(path)) {}
    std::string m_path;
};

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementCloser {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// One batch's index: the database, its insert statement and the open
// transaction that a commit ends and starts again.
class BatchIndex {
public:
    // Returns none when the database cannot be opened, set up or given its insert statement. On
    // success a transaction is already open, so add can be called at once.
    static std::optional<BatchIndex> create(const IndexFolder& folder, const IndexWriterPlan& plan) {
        sqlite3* raw = nullptr;
        const std::string file = folder.path() + "/index.sqlite";
        // NOMUTEX turns off SQLite's own locking of the connection, so one BatchIndex must not be
        // used by two threads at the same time.
        const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        // Owned before rc is looked at, because SQLite can hand back a handle even when the open
        // fails, and that handle has to be closed too.
        SqliteDb db(raw);
        if (rc != SQLITE_OK) return std::nullopt;
        // The writer's memory: the page cache holds at most the budget.
        const std::uint64_t cache_kib = plan.threads * plan.per_thread / 1024;
        // A negative cache_size is in KiB: a budget of 30,000,000 shared by 2 threads gives
        // 29,296. The threads only enter this product; no thread is started here. The in-memory
        // journal and synchronous=OFF give up crash safety, which a database deleted after its
        // batch does not need. The last BEGIN opens the transaction that the first commit ends.
        const std::string setup = "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-" +
                                  std::to_string(cache_kib) +
                                  "; CREATE VIRTUAL TABLE docs USING fts5(path, filename, contents); BEGIN;";
        if (sqlite3_exec(db.get(), setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(db.get(), "INSERT INTO docs(path, filename, contents) VALUES(?1, ?2, ?3)", -1, &insert,
                               nullptr) != SQLITE_OK) {
            return std::nullopt;
        }
        return BatchIndex(std::move(db), Statement(insert));
    }

    // A failed add is ignored: the document is simply not in the index.
    void add(const WalkedEntry& entry, std::string_view filename, std::string_view contents) {
        {
            std::lock_guard lock(g_index_hook_mutex);
            if (g_index_document_hook) g_index_document_hook(entry.path, contents.size());
        }
        sqlite3_stmt* stmt = m_insert.get();
        // SQLITE_STATIC makes SQLite keep the pointers without copying, so the three texts must
        // stay alive until the step is done. Temporaries passed to add do, since they live to the
        // end of the calling expression.
        sqlite3_bind_text(stmt, 1, entry.path.data(), static_cast<int>(entry.path.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, filename.data(), static_cast<int>(filename.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, contents.data(), static_cast<int>(contents.size()), SQLITE_STATIC);
        (void)sqlite3_step(stmt);
        // The reset readies the statement for the next document, and clearing the bindings drops
        // pointers that are about to dangle.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }

    // Commits what was added and opens the next transaction.
    bool commit(bool reopen) {
        const int rc = sqlite3_exec(m_db.get(), "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            // Copied now, because the BEGIN below can replace the connection's message.
            m_error = sqlite3_errmsg(m_db.get());
            // A commit that failed may have rolled the transaction back.
            if (reopen && sqlite3_get_autocommit(m_db.get())) {
                (void)sqlite3_exec(m_db.get(), "BEGIN", nullptr, nullptr, nullptr);
            }
            return false;
        }
        // Without this BEGIN, later inserts would each commit on their own and the next COMMIT
        // would fail for want of a transaction.
        if (reopen) (void)sqlite3_exec(m_db.get(), "BEGIN", nullptr, nullptr, nullptr);
        return true;
    }
    void intermediate_commit() {
        // A failure is logged and the build goes on; only the last commit decides whether the
        // batch is used.
        if (!commit(true)) log::error(index_log_target, "writer.commit() error: {}", m_error);
    }

    sqlite3* db() const { return m_db.get(); }

private:
    BatchIndex(SqliteDb db, Statement insert) : m_db(std::move(db)), m_insert(std::move(insert)) {}
    SqliteDb m_db;
    // Declared after m_db so that it is destroyed first: the statement is finalized before its
    // connection closes.
    Statement m_insert;
    std::string m_error;
};

// The "filename" field: the final component when it is valid UTF-8, else ""
// (the relative part holds the name's raw bytes).
std::string index_filename_field(const WalkedEntry& entry) {
    // The root has an empty relative part, so its name comes from the record path.
    const std::string_view raw = entry.relative.empty() ? std::string_view(entry.path) : entry.relative;
    auto last = path_file_name(raw);
    if (!last || !util::text::is_valid_utf8(*last)) return {};
    return std::string(*last);
}

// Adds one file's documents and returns how many it added since its last
// own commit.
std::size_t index_add_file(BatchIndex& index, const WalkedTree& tree, const WalkedEntry& entry,
                           const CancelFlag& cancel, std::string& buffer) {
    auto fd = open_walked_file(tree, entry);
    if (!fd) return 0;
    auto st = fs::status_of(fd->get());
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read, even if the name has since come to point elsewhere.
    if (!st || st->type != fs::EntryType::File || st->size > index_size_limit) return 0;
    const std::string filename = index_filename_field(entry);
    // A file of exactly 262,144 bytes is still read whole, as one document. One that is not valid
    // UTF-8 adds no document, so this pass cannot find it by name either.
    if (st->size <= index_whole_read_limit) {
        auto text = fs::read_up_to(fd->get(), index_whole_read_limit);
        if (!text || !util::text::is_valid_utf8(*text)) return 0;
        index.add(entry, filename, *text);
        return 1;
    }
    std::size_t added = 0;
    std::uint64_t read_total = 0;
    // The size was checked only once, so the bytes read are bounded as well: a file that grows
    // meanwhile stops being read at the limit. Pieces left out below still count towards it.
    while (read_total < index_size_limit) {
        // A cancel only ends the reading here. The check at the start of index_search_batch is
        // what turns it into an error.
        if (search_checkpoint(cancel, "index-chunk")) break;
        auto piece = fs::read_up_to(fd->get(), index_whole_read_limit);
        if (!piece || piece->empty()) break;
        read_total += piece->size();
        buffer = std::move(*piece);
        // A piece that cuts a multi-byte character is left out.
        if (!util::text::is_valid_utf8(buffer)) continue;
        // The pieces share one path and filename, so a file can come back as several hits; the
        // reported set reduces them to one record.
        index.add(entry, filename, buffer);
        if (++added == index_commit_interval) {
            index.intermediate_commit();
            added = 0;
        }
    }
    return added;
}

// A folder's document: the UTF-8 names of its children, each followed by a
// space; empty for anything that cannot be listed beneath the root.
std::string index_folder_listing(const WalkedTree& tree, const WalkedEntry& entry) {
    std::string out;
    // Without a root folder there is nothing to list beneath; the entry still gets its document,
    // with empty contents.
    if (tree.root_fd < 0) return out;
    auto fd = fs::open_folder_beneath(tree.root_fd, entry.relative);
    if (!fd) return out;
    auto reader = fs::DirReader::adopt(std::move(*fd));
    if (!reader) return out;
    while (true) {
        auto next = reader->next();
        // A read error ends the listing like its normal end does, and the names gathered so far
        // are kept.
        if (!next || !*next) break;
        if (!util::text::is_valid_utf8((*next)->name)) continue;
        out += (*next)->name;
        out += ' ';
    }
    return out;
}

// Steps 3 to 7: the batch's index, or none when it is skipped.
std::optional<BatchIndex> index_build_batch(const IndexFolder& folder, const IndexWriterPlan& plan,
                                            const WalkedTree& tree, std::span<const WalkedEntry> batch,
                                            const SearchRequest& request, const CancelFlag& cancel) {
    auto index = BatchIndex::create(folder, plan);
    if (!index) return std::nullopt;
    std::string buffer;
    std::size_t pending = 0;
    for (const auto& entry : batch) {
        if (search_checkpoint(cancel, "index-file")) break;
        pending += index_add_file(*index, tree, entry, cancel, buffer);
        // Compared with >= because one file can add several documents: 498 pending and a file of 3
        // pieces make 501.
        if (pending >= index_commit_interval) {
            index->intermediate_commit();
            pending = 0;
        }
    }
    if (request.folder_documents && !tree.others.empty()) {
        std::size_t folders = 0;
        // These entries belong to the tree, not to the batch, so they are added again to the index
        // of a later batch.
        for (const auto& entry : tree.others) {
            if (search_checkpoint(cancel, "index-folder")) break;
            index->add(entry, index_filename_field(entry), index_folder_listing(tree, entry));
            if (++folders == index_commit_interval) {
                index->intermediate_commit();
                folders = 0;
            }
        }
    }
    // No transaction is reopened, as the index is only read from now on. If this commit fails the
    // whole batch is dropped.
    if (!index->commit(false)) return std::nullopt;
    return index;
}

// Steps 9 to 13 for one built batch.
std::expected<void, std::string> index_search_batch(const BatchIndex& index, std::unordered_set<std::string>& reported,
                                                    const SearchRequest& request, const std::string& lowered_query,
                                                    const SearchSink& sink, const CancelFlag& cancel) {
    // Also catches a cancel that cut the build short, so a partly filled index is not queried.
    if (search_checkpoint(cancel, "index-search")) return std::unexpected(std::string("Cancelled"));
    const std::string expression = index_query(request.query);
    // A query that is empty or all blanks has no term and is not sent to FTS5, where an empty
    // MATCH expression finds nothing.
    if (!expression.empty()) {
        sqlite3_stmt* raw = nullptr;
        // bm25 gives better matches lower values, so ascending order puts the best first. The
        // weights follow the column order: path 2, filename 3, contents 1. Equal ranks keep the
        // order of insertion.
        const int rc = sqlite3_prepare_v2(index.db(),
                                          "SELECT path, filename FROM docs WHERE docs MATCH ?1 "
                                          "ORDER BY bm25(docs, 2.0, 3.0, 1.0), rowid LIMIT ?2",
                                          -1, &raw, nullptr);
        // Takes ownership at once, so the returns below finalize the statement; raw stays usable
        // as a plain pointer.
        Statement query(raw);
        if (rc != SQLITE_OK) {
            std::string error = fmt::format("failed match index.reader(): {} (root_path={})",
                                            sqlite3_errmsg(index.db()), request.root_path_text);
            log::debug(index_log_target, "{}", error);
            return std::unexpected(std::move(error));
        }
        sqlite3_bind_text(raw, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
        // The limit counts documents before the tests below drop any, so a batch may report fewer
        // paths than this.
        sqlite3_bind_int(raw, 2, index_hit_limit);
        // The hits are read whole before any is reported, so a failure of
        // the search reports none of them.
        std::vector<std::pair<std::string, std::optional<std::string>>> hits;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
            const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
            if (path == nullptr) continue;
            hits.emplace_back(std::string(path, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0))),
                              name ? std::optional<std::string>(
                                         std::string(name, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1))))
                                   : std::nullopt);
        }
        if (step != SQLITE_DONE) {
            std::string error = fmt::format("searcher.search() failed: {}", sqlite3_errmsg(index.db()));
            log::error(index_log_target, "{}", error);
            return std::unexpected(std::move(error));
        }
        for (auto& [path, name] : hits) {
            if (search_checkpoint(cancel, "index-hit")) return std::unexpected(std::string("Cancelled"));
            // Holds the paths of the content scan and of earlier hits, in this batch or a previous
            // one.
            if (reported.contains(path)) continue;
            // FTS5 matches any one term in any column, but a hit counts only if its name holds the
            // whole query, blanks included. For "foo bar", "My Foo Bar.txt" is reported, while
            // "foo.txt" and a file with the words only in its contents are not.
            if (!name || util::text::to_lower_utf8(*name).find(lowered_query) == std::string::npos) continue;
            // The insert and the type query both need path, so they come before it is moved into
            // the record.
            reported.insert(path);
            auto system_type = file_metadata::system_type::query(path);
            sink(SearchEventData(SearchEventData::Filename{std::move(path), std::move(system_type),
                                                           request.root_path_text, request.query}));
        }
    }
    sink(SearchEventData(SearchEventData::Finished{request.root_path_text, request.query}));
    return {};
}

// ASCII blanks only; other Unicode spaces stay part of a term.
bool index_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::uint64_t index_heap_budget(const char* value) {
    if (value == nullptr) return index_default_heap;
    std::string_view text(value);
    // One plus sign is dropped: "+30000000" gives 30,000,000, while "++5" and a lone "+" give the
    // default.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return index_default_heap;
    std::uint64_t out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return index_default_heap;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so out cannot wrap. 18446744073709551615 is accepted, since
        // its last step compares two equal numbers; with a final 6 the bound drops by one and the
        // default is returned.
        if (out > (UINT64_MAX - digit) / 10) return index_default_heap;
        out = out * 10 + digit;
    }
    return out;
}

std::optional<IndexWriterPlan> index_writer_plan(std::uint64_t budget, std::uint64_t processors) {
    IndexWriterPlan plan;
    // The lower bound of 1 also keeps the division below from dividing by zero.
    plan.threads = std::clamp<std::uint64_t>(processors, 1, index_max_threads);
    plan.per_thread = budget / plan.threads;
    // Uses as many threads as can each have the minimum. 100,000,000 on 16 processors starts as 8
    // threads of 12,500,000 and becomes 6 of 16,666,666.
    if (plan.per_thread < index_min_per_thread) {
        plan.threads = std::max<std::uint64_t>(1, budget / index_min_per_thread);
        plan.per_thread = budget / plan.threads;
    }
    // After the step above, the lower test fails only for budgets under 15,000,000. The upper one
    // depends on the processors: 5,000,000,000 is refused with one, but gives 8 threads
    // 625,000,000 each.
    if (plan.per_thread < index_min_per_thread || plan.per_thread > index_max_per_thread) return std::nullopt;
    return plan;
}

std::string index_query(std::string_view typed) {
    std::string out;
    std::size_t pos = 0;
    while (pos < typed.size()) {
        while (pos < typed.size() && index_is_blank(typed[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < typed.size() && !index_is_blank(typed[pos])) ++pos;
        // Reached when only blanks were left, so trailing blanks add no empty term.
        if (pos == start) break;
        if (!out.empty()) out += " OR ";
        // Quoting makes FTS5 read operators and punctuation as plain text. Typing a"b AND gives
        // "a""b" OR "AND", where AND is a word to look for.
        out += '"';
        for (char c : typed.substr(start, pos - start)) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

std::filesystem::path index_temp_parent() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty or relative TMPDIR is ignored. Creation and sweep both use this function, so a
    // sweep finds only folders made under the same setting.
    if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
    return "/tmp";
}

std::size_t sweep_index_folders() {
    const std::filesystem::path parent = index_temp_parent();
    auto reader = fs::DirReader::open(parent.string());
    if (!reader) return 0;
    std::size_t removed = 0;
    while (true) {
        auto next = reader->next();
        if (!next || !*next) break;
        const std::string& name = (*next)->name;
        if (!name.starts_with(index_folder_prefix)) continue;
        std::string_view rest = std::string_view(name).substr(index_folder_prefix.size());
        // The rest has to be an id, a dash and a suffix: "4711-AbC123" gives 4711. A name with no
        // dash, or with nothing before it, is not touched.
        const auto dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos) continue;
        pid_t pid = 0;
        bool digits = true;
        for (char c : rest.substr(0, dash)) {
            // Checking pid before the multiplication keeps it within a 32-bit int: the largest
            // value let through, 100,000,000, becomes at most 1,000,000,009.
            if (c < '0' || c > '9' || pid > 100'000'000) {
                digits = false;
                break;
            }
            pid = pid * 10 + (c - '0');
        }
        // Zero must not reach kill, where it means the caller's own process group. This process's
        // id is skipped because its searches may be using their folders.
        if (!digits || pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 delivers nothing and only tests whether the process exists. Just ESRCH proves
        // it gone; EPERM means it runs under another user. If the id has been reused, the folder
        // simply stays.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to judge
        // Only our own folders: a name planted by another user is left alone.
        struct stat st {};
        // Not following links means that a link with a fitting name fails the folder test, so what
        // it points to is not deleted.
        if (::fstatat(reader->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        std::error_code ec;
        std::filesystem::remove_all(parent / name, ec);
        // Counts only folders whose removal raised no error.
        if (!ec) ++removed;
    }
    return removed;
}

Result<void> start_index_folder_sweep() {
    auto thread = runtime::spawn_named_thread("search-index-sweep", [] {
        if (const std::size_t removed = sweep_index_folders(); removed > 0) {
            log::debug(index_log_target, "removed {} index folders of processes that no longer run", removed);
        }
    });
    if (!thread) return fail("failed to spawn thread");
    // Nobody waits for the thread, so the outcome of the sweep shows only in the log.
    thread->detach();
    return {};
}

std::expected<void, std::string> search_index(const WalkedTree& tree, std::unordered_set<std::string>& reported,
                                              const SearchRequest& request, const SearchSink& sink,
                                              const CancelFlag& cancel) {
    const std::string lowered_query = util::text::to_lower_utf8(request.query);
    // hardware_concurrency may return 0 when the number is unknown.
    const std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
    std::size_t number = 0;
    // 12,000 files make batches of 5000, 5000 and 2000. The number counts skipped batches too, so
    // the one in the log gives the position in the list. With no files the body does not run, and
    // folders are not indexed either.
    for (std::size_t first = 0; first < tree.files.size(); first += index_batch_files, ++number) {
        if (search_checkpoint(cancel, "index-batch")) return std::unexpected(std::string("Cancelled"));
        auto plan = index_writer_plan(index_heap_budget(std::getenv("SEARCH_INDEX_HEAP")), processors);
        if (!plan) continue;
        // Declared before index on purpose: locals are destroyed in reverse order, so the database
        // is closed before its folder is deleted.
        auto folder = IndexFolder::create();
        if (!folder) continue;
        const std::span<const WalkedEntry> batch(tree.files.data() + first,
                                                 std::min(index_batch_files, tree.files.size() - first));
        auto index = index_build_batch(*folder, *plan, tree, batch, request, cancel);
        if (!index) continue;
        auto searched = index_search_batch(*index, reported, request, lowered_query, sink, cancel);
        // Unlike the skips above, this ends the pass, and the remaining batches are not tried.
        // Hits already sent to the sink stay reported.
        if (!searched) {
            log::error(index_log_target, "search_index() failed on batch {}: {}", number, searched.error());
            return searched;
        }
    }
    return {};
}

namespace testing {

void set_document_hook(std::function<void(std::string_view path, std::size_t content_bytes)> hook) {
    std::lock_guard lock(g_index_hook_mutex);
    g_index_document_hook = std::move(hook);
}

std::size_t live_index_folders() {
    // Drops back to zero once no batch is in progress, since a folder is listed only while its
    // IndexFolder lives.
    std::lock_guard lock(g_index_folders_mutex);
    return index_folders().size();
}

}  // namespace testing

}  // namespace bc::plugins::files::search
