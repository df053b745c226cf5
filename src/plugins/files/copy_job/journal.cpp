/*
 * Stores the state of copy and move jobs as small JSON files and uses the files left at start-up
 * to repair the folders those jobs worked in. What write saves through encode during a job,
 * recover_all reads back through decode in a later process, so the two must stay inverse.
 * start_recovery sets the folder, begins the gate and queues recover_all, which runs one
 * JournalRecovery per decoded job. That class compares the entries now on disk with the recorded
 * ids and picks a repair. recover_all deletes a journal only after its repair succeeded, so a
 * repair must be able to run again from a half-done state.
 */
#include "plugins/files/copy_job/journal.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/os/fs/fs.hpp"
#include "plugins/files/copy_job/control.hpp"
#include "plugins/files/copy_job/steps.hpp"
#include "plugins/files/copy_job/temporary.hpp"
#include "plugins/files/copy_job/worker.hpp"
#include "runtime/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files::copy_job::journal {

namespace fs = platform::os::fs;

namespace {

constexpr std::string_view journal_log_target = "bc::plugins::files::copy_job::journal";
// A journal is a few hundred bytes; anything larger is not ours.
constexpr std::size_t journal_max_bytes = 256 * 1024;
// Counts folder entries of any name, not just journals; recover_all leaves whatever comes after
// this many for a later start.
constexpr std::size_t journal_max_files = 100000;

// Guards g_journal_folder, which jobs may read on any thread. folder() hands out a copy, so no
// file is touched while the lock is held.
std::mutex g_journal_mutex;
std::optional<std::filesystem::path> g_journal_folder;

// Two lowercase digits per byte, high half first: "/a" becomes "2f61". A path may hold bytes that
// are not valid UTF-8, which a JSON string cannot carry as they are.
std::string journal_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: byte 0xC3 must give the indexes 12 and 3, while a signed char
    // would be negative and index before the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Inverse of journal_hex: "2f" gives 2 * 16 + 15 = 47, the byte "/". An odd length, an uppercase
// digit or any other character refuses the whole text. Empty input gives an empty string, not
// nullopt, which decode relies on because a move has no staging path.
std::optional<std::string> journal_unhex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]);
        const int lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Indexed by the value of Phase: encode casts the phase to an index and decode casts the index
// back, so both orders must match and a new phase needs a name here. The words are stored on disk;
// after changing one, decode refuses journals that hold the old word.
constexpr std::array<std::string_view, 4> journal_phase_names{"started", "staged", "replacing", "published"};

Json journal_id_json(const std::optional<EntryId>& id) {
    if (!id) return nullptr;
    return Json{{"device", id->device}, {"inode", id->inode}};
}

// A null, a missing member or a negative number gives no id. That does not fail the decoding: the
// job then simply lacks that id, and journal_is matches nothing against it.
std::optional<EntryId> journal_id_read(const Json& j) {
    if (!j.is_object() || !j.contains("device") || !j.contains("inode") || !j["device"].is_number_unsigned() ||
        !j["inode"].is_number_unsigned()) {
        return std::nullopt;
    }
    return EntryId{j["device"].get<std::uint64_t>(), j["inode"].get<std::uint64_t>()};
}

// For the id "j1" this is "j1.json"; recover_all picks journals by that extension.
std::filesystem::path journal_file(const std::filesystem::path& folder, std::string_view job_id) {
    return folder / (std::string(job_id) + ".json");
}

// The components of `inner` after those of `outer` (which it lies below),
// joined by "/"; none holds a separator or is "." (".." is refused).
std::optional<std::string> relative_below(std::string_view inner, std::string_view outer) {
    std::optional<std::string> at = std::string(inner);
    std::vector<std::string> names;
    // Climbs from `inner` one component at a time, so the names are collected innermost first and
    // reversed below. For "/a/b/c" under "/a" it collects "c", then "b", and returns "b/c".
    while (at && !same_path(*at, outer)) {
        const auto name = file_name(*at);
        if (!name) return std::nullopt;
        names.push_back(*name);
        at = parent_path(*at);
    }
    // Either the climb ran out of parents without meeting `outer`, or both paths were the same and
    // there is no component to return.
    if (!at || names.empty()) return std::nullopt;
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += *it;
    }
    return out;
}

// True only when the entry could be looked up, the journal recorded an id, and both numbers agree.
// Another entry that has since taken the name fails the test, and so does a missing id.
bool journal_is(const fs::FsResult<fs::Status>& st, const std::optional<EntryId>& id) {
    return st && id && st->device == id->device && st->inode == id->inode;
}

// One journal's recovery: each action is logged; false when one failed.
class JournalRecovery {
public:
    // Keeps a reference, so the journal must outlive this object.
    explicit JournalRecovery(const JobJournal& job) : m_job(job) {}

    // True lets recover_all delete the journal, false keeps it. The destination's parent is opened
    // once, and later lookups and renames go through that handle by bare name.
    bool run() {
        const auto parent = parent_path(m_job.destination);
        const auto name = file_name(m_job.destination);
        if (!parent || !name) return failed("destination has no parent", m_job.destination);
        m_dest_name = *name;
        util::UniqueFd dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) {
            // Nothing of the job can be left where the folder is gone.
            if (errno == ENOENT) return true;
            return failed(fs::OsError::from_errno(errno).message, *parent);
        }
        // Borrowed from `dir`, which closes it when run() returns; copy() and move() must do their
        // work before that.
        m_dir = dir.get();
        return m_job.kind == JobKind::Copy ? copy() : move();
    }

private:
    // Returns false so that a caller can log and give up in one return statement.
    bool failed(std::string_view why, std::string_view path) {
        log::error(journal_log_target, "[copy_job_recovery] job {}: {} at {}", m_job.job_id, why,
                   fs::quoted_path(path));
        return false;
    }
    fs::FsResult<fs::Status> at(std::string_view name) const { return fs::status_at(m_dir, name, false); }
    // A name without an entry counts as removed, which lets a repeated recovery pass over clean-up
    // that an earlier one finished.
    bool remove(std::string_view name, std::string_view path, std::string_view what) {
        if (!at(name)) return true;
        if (auto removed = remove_job_owned_at(m_dir, name, path); !removed) {
            return failed(removed.error().message, path);
        }
        log::warn(journal_log_target, "[copy_job_recovery] job {}: removed {} {}", m_job.job_id, what,
                  fs::quoted_path(path));
        return true;
    }
    // The target is the destination name whatever `to_path` says; that path serves the step hook
    // and the log. The folder is flushed before returning, ahead of the deletion of the journal,
    // though a failed flush is not reported.
    bool rename(std::string_view from, std::string_view from_path, std::string_view to_path, std::string_view what) {
        if (const int e = before_step("rename", to_path); e != 0)
            return failed(fs::OsError::from_errno(e).message, to_path);
        if (auto moved = publish_at_no_replace(m_dir, from, m_dir, m_dest_name); !moved) {
            return failed(moved.error().message, from_path);
        }
        (void)::fsync(m_dir);
        log::warn(journal_log_target, "[copy_job_recovery] job {}: {} {} to {}", m_job.job_id, what,
                  fs::quoted_path(from_path), fs::quoted_path(to_path));
        return true;
    }

    // Chooses by which recorded entry now stands under the destination name. If it is the copy,
    // the job had published and only left-overs go. Otherwise a replaced entry that was moved
    // aside gets its name back first, and only then is the fate of the staged copy decided.
    bool copy() {
        const auto staging_name = temporary::copy_staging_name(m_job.job_id);
        const auto backup_name = temporary::copy_backup_name(m_job.job_id);
        const auto dest = at(m_dest_name);
        // Collects results with &= so that a failed removal does not stop the next one, yet still
        // keeps the journal.
        bool ok = true;
        if (journal_is(dest, m_job.staging_id)) {
            // Must be tested before the removals below: here the replaced folder holds the source
            // itself, and deleting it as a left-over would destroy the user's only original.
            if (destination_contains_source(m_job.source, m_job.destination)) {
                if (!put_back_copy(staging_name, backup_name)) return false;
                return remove_copy(staging_name);
            }
            // Published: what is left under the job's names is the replaced entry.
            ok &= remove(staging_name, m_job.staging, "left-over");
            ok &= remove(backup_name, m_job.backup, "backup");
            return ok;
        }
        // The job stopped after moving the old entry aside and before publishing. Only a definite
        // "not found" counts; after another lookup error the name may well be in use.
        if (!dest && dest.error().not_found() && journal_is(at(backup_name), m_job.destination_id)) {
            if (!rename(backup_name, m_job.backup, m_job.destination, "renamed the backup")) return false;
        }
        const auto staging = at(staging_name);
        if (staging) {
            // Needs both proofs: the phase says the tree was finished, and the id says this is
            // that tree. At Started the tree may be partial even when the id matches. The
            // comparison relies on the order of the Phase values.
            const bool complete = m_job.phase >= Phase::Staged && journal_is(staging, m_job.staging_id);
            // Looks the destination up again because the rename above may just have filled it.
            // Example: a job stopped at Staged with nothing at the destination gets its copy
            // published; if the backup was renamed back, the copy is removed instead and the old
            // entry stays.
            if (complete && !at(m_dest_name)) {
                if (!rename(staging_name, m_job.staging, m_job.destination, "published the staged copy")) ok = false;
            } else {
                ok &= remove(staging_name, m_job.staging, "staging");
            }
        }
        // Looked up only now, since the backup may have been renamed to the destination above.
        const auto backup = at(backup_name);
        if (backup) {
            // The backup holds the user's entry while the destination is taken
            // by another: leave both for the user, and the journal for later.
            if (journal_is(backup, m_job.destination_id))
                return failed("backup kept beside a taken destination", m_job.backup);
            ok &= remove(backup_name, m_job.backup, "backup");
        }
        return ok;
    }

    // A job of a build that let a destination contain its source replaced a
    // folder holding the source and all beside it: that folder goes back
    // under its name, and the copy, a duplicate of what it holds, goes.
    bool put_back_copy(const std::string& staging_name, const std::string& backup_name) {
        const std::string& dest = m_job.destination;
        // The job had exchanged the two entries, so the old folder sits under the staging name.
        // Exchanging again restores both in one atomic step and leaves the copy under the staging
        // name, where remove_copy expects it.
        if (journal_is(at(staging_name), m_job.destination_id)) {
            if (const int e = before_step("exchange", dest); e != 0)
                return failed(fs::OsError::from_errno(e).message, dest);
            if (::renameat2(m_dir, staging_name.c_str(), m_dir, m_dest_name.c_str(), RENAME_EXCHANGE) != 0) {
                return failed(fs::OsError::from_errno(errno).message, dest);
            }
        } else if (journal_is(at(backup_name), m_job.destination_id)) {
            // The copy must leave the destination name first, because neither rename replaces
            // anything. If the process ends between the two, the next start finds no destination
            // and a matching backup, and copy() renames that backup back and then removes the
            // staged copy.
            if (!move_within(m_dest_name, staging_name, m_job.staging)) return false;
            if (!move_within(backup_name, m_dest_name, dest)) return false;
        } else {
            return true;  // the replaced entry is gone already: only the copy is left
        }
        (void)::fsync(m_dir);
        log::warn(journal_log_target, "[copy_job_recovery] job {}: put back {}, which contains the source {}",
                  m_job.job_id, fs::quoted_path(dest), fs::quoted_path(m_job.source));
        return true;
    }
    // Checks the id once more: when put_back_copy found nothing to put back, whatever has the
    // staging name is not the copy and stays.
    bool remove_copy(const std::string& staging_name) {
        if (!journal_is(at(staging_name), m_job.staging_id)) return true;
        return remove(staging_name, m_job.staging, "copy");
    }
    // A rename beside the destination that never replaces.
    bool move_within(std::string_view from, std::string_view to, std::string_view to_path) {
        if (const int e = before_step("rename", to_path); e != 0)
            return failed(fs::OsError::from_errno(e).message, to_path);
        if (auto moved = publish_at_no_replace(m_dir, from, m_dir, to); !moved)
            return failed(moved.error().message, to_path);
        return true;
    }

    // The moved source goes back to its place inside the replaced folder,
    // which then goes back under its name. Only a source written below the
    // destination has a known place there; any other is left for the user.
    bool put_back_move(const std::string& backup_name) {
        const auto inner = relative_below(m_job.source, m_job.destination);
        if (!inner) return failed("backup kept: it contains the moved source", m_job.backup);
        // For the source "/a/b/c" and the destination "/a", the place is "b/c" inside the backup
        // folder, which is the old "/a" under its temporary name.
        const std::string place = temporary::join_path(backup_name, *inner);
        // This order matters: the moved entry occupies the destination name, so the folder can
        // return only once it is out of the way. If the process ends between the two renames, the
        // next start finds the destination missing and the backup matching, and move() does the
        // second one.
        if (!move_within(m_dest_name, place, m_job.source)) return false;
        if (!move_within(backup_name, m_dest_name, m_job.destination)) return false;
        (void)::fsync(m_dir);
        log::warn(journal_log_target, "[copy_job_recovery] job {}: put back {}, which contains the source {}",
                  m_job.job_id, fs::quoted_path(m_job.destination), fs::quoted_path(m_job.source));
        return true;
    }

    // Works from the recorded ids alone and does not consult the phase. If the destination is
    // neither the moved entry nor missing while the backup is still the replaced one, nothing is
    // touched and the journal stays.
    bool move() {
        const auto backup_name = temporary::move_backup_name(m_job.job_id);
        const auto dest = at(m_dest_name);
        const auto backup = at(backup_name);
        // Has to come before the plain published case, which is also true here and would delete
        // the backup, and with it everything that stood beside the source.
        if (journal_is(dest, m_job.source_id) && journal_is(backup, m_job.destination_id) &&
            destination_contains_source(m_job.source, m_job.destination)) {
            return put_back_move(backup_name);
        }
        // The move went through; only the entry it replaced is left to delete.
        if (journal_is(dest, m_job.source_id)) return remove(backup_name, m_job.backup, "backup");
        // The old entry was moved aside but the source did not arrive, so the old entry gets its
        // name back.
        if (!dest && dest.error().not_found() && journal_is(backup, m_job.destination_id)) {
            return rename(backup_name, m_job.backup, m_job.destination, "renamed the backup");
        }
        if (backup && journal_is(backup, m_job.destination_id))
            return failed("backup kept beside a taken destination", m_job.backup);
        // No backup with the recorded id exists, so there is nothing to give back.
        return true;
    }

    const JobJournal& m_job;
    int m_dir = -1;
    std::string m_dest_name;
};

}  // namespace

void configure(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(g_journal_mutex);
    g_journal_folder = std::move(folder);
}

std::optional<std::filesystem::path> folder() {
    std::lock_guard lock(g_journal_mutex);
    return g_journal_folder;
}

std::string encode(const JobJournal& journal) {
    Json out = Json::object();
    out["version"] = 1;
    out["kind"] = journal.kind == JobKind::Copy ? "copy" : "move";
    out["jobId"] = journal.job_id;
    // The cast value indexes the name table directly, without a range check; `phase` must be one
    // of the declared values.
    out["phase"] = std::string(journal_phase_names[static_cast<std::size_t>(journal.phase)]);
    out["source"] = journal_hex(journal.source);
    out["destination"] = journal_hex(journal.destination);
    out["staging"] = journal_hex(journal.staging);
    out["backup"] = journal_hex(journal.backup);
    out["stagingId"] = journal_id_json(journal.staging_id);
    out["destinationId"] = journal_id_json(journal.destination_id);
    out["sourceId"] = journal_id_json(journal.source_id);
    return json::dump(out);
}

// The kind, job id, phase and four paths are required, though a path may be empty. The three entry
// ids are optional.
Result<JobJournal> decode(std::string_view text) {
    auto parsed = BC_TRY(json::parse(text));
    const Json& j = parsed;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
        return j[key].get<std::string>();
    };
    auto bytes_of = [&](const char* key) -> std::optional<std::string> {
        auto hex = text_of(key);
        return hex ? journal_unhex(*hex) : std::nullopt;
    };
    JobJournal out;
    const auto kind = text_of("kind");
    const auto id = text_of("jobId");
    const auto phase = text_of("phase");
    auto source = bytes_of("source");
    auto destination = bytes_of("destination");
    auto staging = bytes_of("staging");
    auto backup = bytes_of("backup");
    if (!kind || (*kind != "copy" && *kind != "move") || !id || !phase || !source || !destination || !staging ||
        !backup) {
        return std::unexpected(Failure("not a copy journal"));
    }
    // The id names entries beside the destination: it must be one name.
    if (id->empty() || id->find('/') != std::string::npos || *id == "." || *id == "..") {
        return std::unexpected(Failure("not a copy journal"));
    }
    out.kind = *kind == "copy" ? JobKind::Copy : JobKind::Move;
    out.job_id = *id;
    bool known = false;
    // Position in the table gives the value: "replacing" is at index 2 and becomes
    // Phase::Replacing. An unknown word refuses the journal, so recovery does not act on a guessed
    // phase.
    for (std::size_t i = 0; i < journal_phase_names.size(); ++i) {
        if (*phase == journal_phase_names[i]) {
            out.phase = static_cast<Phase>(i);
            known = true;
        }
    }
    if (!known) return std::unexpected(Failure("not a copy journal"));
    out.source = std::move(*source);
    out.destination = std::move(*destination);
    out.staging = std::move(*staging);
    out.backup = std::move(*backup);
    // Looking up keys directly is fine from here on: text_of found "kind" above, which proves that
    // `j` is an object.
    if (j.contains("stagingId")) out.staging_id = journal_id_read(j["stagingId"]);
    if (j.contains("destinationId")) out.destination_id = journal_id_read(j["destinationId"]);
    if (j.contains("sourceId")) out.source_id = journal_id_read(j["sourceId"]);
    return out;
}

// Without a folder this succeeds and does nothing, so a job need not know whether journals are in
// use. The folder is created on each write if needed, and mode 0600 limits the recorded paths to
// the owner.
Result<void> write(const JobJournal& journal) {
    const auto where = folder();
    if (!where) return {};
    const auto path = journal_file(*where, journal.job_id);
    auto fail = [&](std::string cause) {
        return std::unexpected(
            Failure(fmt::format("failed to write copy journal {}: {}", fs::quoted_path(path.native()), cause)));
    };
    if (const int e = before_step("journal", path.native()); e != 0) return fail(fs::OsError::from_errno(e).message);
    std::error_code ec;
    std::filesystem::create_directories(*where, ec);
    if (ec) return fail(fs::OsError::from_errno(ec.value()).message);
    if (auto wrote = write_file_atomic(path, encode(journal), 0600); !wrote) return fail(wrote.error().to_string());
    return {};
}

void remove(std::string_view job_id) {
    const auto where = folder();
    if (!where) return;
    std::error_code ignored;
    std::filesystem::remove(journal_file(*where, job_id), ignored);  // a left-over is checked and dropped next start
}

void recover_all(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;  // no journal folder: nothing was interrupted
    std::size_t seen = 0;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (++seen > journal_max_files) break;
        const auto& path = it->path();
        if (path.filename().native().starts_with(".brindlecourt-tmp-")) {
            // A journal write that a crash cut short; the journal before it
            // is still in place.
            std::filesystem::remove(path, ec);
            // The loop ends on a set error code, so a failed deletion must not leave one behind or
            // the remaining journals would be passed over.
            ec.clear();
            continue;
        }
        if (path.extension() != ".json") continue;
        // O_NOFOLLOW refuses a symbolic link under a journal's name, and O_NONBLOCK keeps a FIFO
        // there from blocking start-up while it waits for a writer.
        util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) {
            log::error(journal_log_target, "[copy_job_recovery] cannot open {}: {}", fs::quoted_path(path.native()),
                       fs::OsError::from_errno(errno).message);
            continue;
        }
        // The one extra byte tells a file of exactly the limit from a longer one: 262144 bytes are
        // accepted, 262145 are not.
        auto text = fs::read_up_to(fd.get(), journal_max_bytes + 1);
        std::optional<JobJournal> job;
        if (text && text->size() <= journal_max_bytes) {
            if (auto decoded = decode(*text)) job = std::move(*decoded);
        }
        if (!job) {
            // Kept: it may be a newer version's; it is never acted on blind.
            log::error(journal_log_target, "[copy_job_recovery] unreadable journal {}", fs::quoted_path(path.native()));
            continue;
        }
        if (!JournalRecovery(*job).run()) continue;  // kept for the next start
        // Comes last on purpose. If the process ends just before it, the next start repeats the
        // recovery and finds the work already done.
        std::filesystem::remove(path, ec);
        ec.clear();
    }
}

void start_recovery(std::filesystem::path folder_path) {
    configure(folder_path);
    // The gate begins on the calling thread, before the task is queued. If the task began it
    // instead, a job could start in between and work beside an unfinished recovery.
    recovery_gate().begin();
    auto started = runtime::spawn_blocking([folder_path] {
        recover_all(folder_path);
        recovery_gate().finish();
    });
    (void)started;  // nobody waits on the receiver: the gate tells the jobs
}

}  // namespace bc::plugins::files::copy_job::journal
