/*
 * Reads what a folder holds and how large a path is, and turns it into replies for the front end.
 * The commands near the end move their work to the blocking pool, directly or through one of two
 * semaphores, and the job calls a synchronous reader defined above. The listing readers open their
 * folder once through metadata_open_listing, which judges the opened descriptor against the
 * application's own data, and then work from that descriptor. File and name listings are written
 * straight as JSON text instead of being built as a tree. Name listings and their sort orders are
 * shared between calls through FolderNamesCache.
 */
#include "plugins/files/file_metadata/command.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>

#include "plugins/files/file_metadata/error_rule.hpp"
#include "plugins/files/file_metadata/folder_names.hpp"
#include "plugins/files/file_metadata/system_type.hpp"
#include "plugins/files/own_data/own_data.hpp"
#include "runtime/runtime.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files::file_metadata {

namespace fs = platform::os::fs;
using own_data::OwnData;
using types::file_metadata::FileMetadata;
using types::file_metadata::FilesMetadata;
using types::file_metadata::TreeFolderMetadata;

namespace {

constexpr std::string_view metadata_log_target = "bc::plugins::files::file_metadata";

// Guards the hook below: set_walk_hook may replace it while jobs on the blocking pool are reading
// it.
std::mutex g_metadata_hook_mutex;
std::function<void(std::string_view)> g_metadata_walk_hook;

void metadata_walk_hook(std::string_view path) {
    std::function<void(std::string_view)> hook;
    {
        // Only the copy is made under the lock. A hook that blocks, or that calls set_walk_hook
        // itself, would otherwise hold up other walks or deadlock, as std::mutex is not recursive.
        std::lock_guard lock(g_metadata_hook_mutex);
        hook = g_metadata_walk_hook;
    }
    if (hook) hook(path);
}

std::optional<std::uint64_t> metadata_millis(const std::optional<fs::Timestamp>& time) {
    if (!time) return std::nullopt;
    return types::file_metadata::millis_since_epoch(types::file_metadata::FileTime{time->seconds, time->nanoseconds});
}

// The rule's snapshot for one command; without one nothing is read (501).
std::expected<OwnData, types::error::Error> metadata_own_data(std::string_view what) {
    // The reason goes to the log only; the caller gets the plain 501.
    auto own = OwnData::current();
    if (!own) {
        log::error(metadata_log_target, "[{}] {}", what, own.error().to_string());
        return std::unexpected(os_error());
    }
    return std::move(*own);
}

// The descriptor's verdict: nothing when it may be read, else the refusal
// (or 501 when the kernel cannot say where it lies).
std::optional<types::error::Error> metadata_refusal(const OwnData& own, int fd, std::string_view what,
                                                    std::string_view path) {
    // Judges the opened object and not its name, so a path that reaches the own data through a
    // link or a renamed folder is caught too.
    auto reach = own.reach_of(fd);
    if (!reach) {
        log::debug(metadata_log_target, "[{}] failed to locate {}: {}", what, fs::quoted_path(path),
                   reach.error().message);
        return os_error();
    }
    if (own_data::refused(*reach)) return own_data_error();
    return std::nullopt;
}

// For entries opened with O_NOFOLLOW: the descriptor is then the link itself, so metadata_refusal
// has judged where the link lies and not where it leads. This adds the second half, and does
// nothing for other entry types.
std::optional<types::error::Error> metadata_link_refusal(const OwnData& own, const fs::Status& status,
                                                         std::string_view path) {
    if (status.type == fs::EntryType::Symlink && own.link_leads_in(path)) return own_data_error();
    return std::nullopt;
}

// `cause` is set only when opening the folder itself failed. A bad path, a refusal or a missing
// own-data snapshot leaves it empty, which is how each_file_metadata knows there is no system
// failure to log.
struct ListingFailure {
    types::error::Error error;
    // The system's failure behind it, for the log.
    std::optional<fs::OsError> cause;
};

// A folder to list, opened once; the listing reads this descriptor.
std::expected<fs::DirReader, ListingFailure> metadata_open_listing(std::string_view folder, std::string_view what) {
    if (auto ok = fs::check_path(folder); !ok)
        return std::unexpected(ListingFailure{metadata_error(ok.error()), std::nullopt});
    auto own = metadata_own_data(what);
    if (!own) return std::unexpected(ListingFailure{own.error(), std::nullopt});
    // Opened before it is judged, so that the descriptor that passes the check is the very one the
    // listing reads; checking the path first would leave room for a swap in between.
    auto reader = fs::DirReader::open(folder);
    if (!reader) {
        // A folder that cannot be opened is still judged by name, so a path in the own data gives
        // the same refusal whether or not something is there.
        if (own->refuses_path(folder)) return std::unexpected(ListingFailure{own_data_error(), std::nullopt});
        return std::unexpected(ListingFailure{metadata_error(reader.error()), reader.error()});
    }
    if (auto refused = metadata_refusal(*own, reader->fd(), what, folder)) {
        return std::unexpected(ListingFailure{std::move(*refused), std::nullopt});
    }
    return std::move(*reader);
}

// Runs `work` on the blocking pool and answers with its outcome; a job that
// never runs (shutdown) or throws is 501, logged under `what`.
template <class Outcome>
void metadata_on_blocking(std::string_view what, std::string path, runtime::UniqueFunction<void(Outcome)> answer,
                          runtime::UniqueFunction<Outcome()> work) {
    using Answer = runtime::UniqueFunction<void(Outcome)>;
    // Shared because the answer is a move-only function that has to stay reachable from the
    // guard's destructor after the job has gone.
    auto shared = std::make_shared<Answer>(std::move(answer));
    // Answers 501 when the job is destroyed without having answered (never
    // run after a shutdown, or thrown).
    struct Guard {
        Guard(std::shared_ptr<Answer> a, std::string w, std::string p)
            : answer(std::move(a)), what(std::move(w)), path(std::move(p)) {}
        // A copied guard would answer a second time when it is destroyed, so only the shared
        // pointer to it is ever copied.
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        std::shared_ptr<Answer> answer;
        std::string what;
        std::string path;
        // Stays false until `work` has returned; the destructor reads it to tell whether the
        // command is still unanswered.
        bool done = false;
        ~Guard() {
            if (!done && *answer) {
                // The file listing logs its failure as an error and without the path; the other
                // commands log at debug level and name it.
                if (what == "get_files_metadata") {
                    log::error(metadata_log_target, "[get_files_metadata] blocking task failed: {}",
                               "the job did not run to its end");
                } else {
                    log::debug(metadata_log_target, "[{}] blocking task failed for {}: {}", what, fs::quoted_path(path),
                               "the job did not run to its end");
                }
                (*answer)(std::unexpected(os_error()));
            }
        }
    };
    (void)runtime::Runtime::current().spawn_blocking(
        [guard = std::make_shared<Guard>(shared, std::string(what), std::move(path)),
         work = std::move(work)]() mutable {
            // If this throws, `done` is still false, and the guard answers 501 once the job is
            // destroyed.
            Outcome outcome = work();
            // Set before the answer is called, not after: should the answer itself throw, the
            // guard must not call it again.
            guard->done = true;
            (*guard->answer)(std::move(outcome));
        });
}

}  // namespace

// Five permits, taken by list_tree_children when it has a limit; listings without one do not pass
// through here.
runtime::FairSemaphore& tree_probe_semaphore() {
    // A pointer that is never deleted, so a job that gives back its permit while static objects
    // are being destroyed still finds the semaphore.
    static runtime::FairSemaphore* const semaphore = new runtime::FairSemaphore(5);  // lives until exit
    return *semaphore;
}

// Four permits, separate from the tree's, so long size walks cannot use up the permits that tree
// listings wait for.
runtime::FairSemaphore& folder_size_semaphore() {
    static runtime::FairSemaphore* const semaphore = new runtime::FairSemaphore(4);  // lives until exit
    return *semaphore;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares without adding, since the sum itself could wrap. With b = 3 the bound is max - 3: a
    // = max - 1 lies above it and gives max, while a = 5 gives 8.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

namespace {

// Most names are plain ASCII, which is valid UTF-8 without a closer look.
bool entries_name_is_utf8(std::string_view name) {
    // The first byte of 0x80 or more hands the whole name to the full check. The cast matters
    // because char may be signed, and such bytes would then compare as negative.
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return util::text::is_valid_utf8(name);
    }
    return true;
}

// One entry's record from its kind and, when it could be read, its status.
FileMetadata metadata_record(std::string_view name, fs::EntryType type, const fs::Status* st, std::string_view folder,
                             system_type::ListingTypes& types) {
    FileMetadata out;
    out.name = std::string(name);
    // Without a status the record still goes out with its name and kind; the hidden flag, the
    // times and the size keep their defaults.
    if (st != nullptr) {
        // Linux has no user-hidden flag: the leading dot alone decides.
        out.is_hidden = name.starts_with('.');
        out.birthtime = metadata_millis(st->birth);
        out.modified_time = metadata_millis(st->modified);
        // A folder's own size says nothing about what it holds, so it is left unset;
        // get_folder_size answers that question.
        if (type != fs::EntryType::Directory) out.size = st->size;
    }
    if (type == fs::EntryType::File || type == fs::EntryType::Symlink) out.system_type = types.query_in(folder, name);
    out.is_file = type == fs::EntryType::File;
    out.is_directory = type == fs::EntryType::Directory;
    out.is_symlink = type == fs::EntryType::Symlink;
    return out;
}

}  // namespace

// Leaves an entry out when its name is not UTF-8, which the JSON reply could not carry, or when
// its type cannot be told. A status that cannot be read is no reason to drop it.
std::optional<FileMetadata> build_file_metadata(const fs::DirReader& reader, const fs::DirReader::EntryView& entry,
                                                std::string_view folder, system_type::ListingTypes& types) {
    if (!entries_name_is_utf8(entry.name)) return std::nullopt;
    auto type = reader.type_of(entry);
    if (!type) return std::nullopt;
    auto st = fs::status_at(reader.fd(), entry.name, false);
    // The kind comes from the reader, so it is known even when the status call failed;
    // named_files_metadata_json has no listing entry and takes it from the status instead.
    return metadata_record(entry.name, *type, st ? &*st : nullptr, folder, types);
}

namespace {

// Reads `reader` to its end, handing each entry to `visit`; a failed read
// ends the listing there, logged under `what`. True when the end was reached.
template <class Visit>
bool metadata_read_entries(fs::DirReader& reader, std::string_view what, Visit&& visit) {
    while (true) {
        auto next = reader.next_view();
        // Three outcomes are told apart here: an error, an empty optional at the end of the
        // folder, and an entry. A folder that vanished during the read ends the listing without a
        // log line.
        if (!next) {
            if (!next.error().not_found()) {
                log::error(metadata_log_target, "[{}] failed read entry: {}", what, next.error().message);
            }
            return false;
        }
        if (!next->has_value()) return true;
        visit(**next);
    }
}

// Lists `folder` and hands each entry's metadata to `keep`, in readdir order;
// the error rule and the logging of read_files_metadata.
template <class Keep>
std::expected<void, types::error::Error> each_file_metadata(std::string_view folder, Keep&& keep) {
    auto reader = metadata_open_listing(folder, "read_files_metadata");
    if (!reader) {
        // Not found is an everyday answer and is not logged; refusals carry no cause and are
        // skipped here as well.
        if (reader.error().cause && !reader.error().cause->not_found()) {
            log::debug(metadata_log_target, "[read_files_metadata] failed read_dir for {}: {}", fs::quoted_path(folder),
                       reader.error().cause->message);
        }
        return std::unexpected(std::move(reader).error().error);
    }
    system_type::ListingTypes types;
    // The result is ignored on purpose of the rule above: when a read fails midway, the entries
    // handed out so far are still the answer, and the command succeeds.
    metadata_read_entries(*reader, "read_files_metadata", [&](const fs::DirReader::EntryView& entry) {
        if (auto built = build_file_metadata(*reader, entry, folder, types)) keep(std::move(*built));
    });
    return {};
}

}  // namespace

// Shares each_file_metadata with files_metadata_json, so both give the same entries in the same
// order; only the form of the result differs.
std::expected<FilesMetadata, types::error::Error> read_files_metadata(std::string_view folder) {
    FilesMetadata out;
    auto listed = each_file_metadata(folder, [&](FileMetadata&& file) { out.files.push_back(std::move(file)); });
    if (!listed) return std::unexpected(std::move(listed).error());
    return out;
}

namespace {

// One entry as json::write(FileMetadata) writes it, key for key.
void write_file_metadata(TextWriter& out, const FileMetadata& file) {
    // files_metadata_json does not go through json::write, so a field added to FileMetadata has to
    // be added here too, or the two forms drift apart.
    out.begin_object()
        .key("name")
        .string(file.name)
        .key("systemType")
        .optional(file.system_type)
        .key("isFile")
        .boolean(file.is_file)
        .key("isDirectory")
        .boolean(file.is_directory)
        .key("isSymlink")
        .boolean(file.is_symlink)
        .key("isHidden")
        .boolean(file.is_hidden)
        .key("birthtime")
        .optional(file.birthtime)
        .key("modifiedTime")
        .optional(file.modified_time)
        .key("size")
        .optional(file.size)
        .end_object();
}

// A first guess at a listing's size, so a small folder's reply is never
// copied as it grows.
constexpr std::size_t metadata_reply_reserve = 64 * 1024;

// The written reply, or 501 (logged under `what`) when it could not be written.
TextOutcome metadata_reply(TextWriter&& out, std::string_view what) {
    // finish() consumes the writer and can fail, so the text must not be used before this check.
    auto text = std::move(out).finish();
    if (!text) {
        log::error(metadata_log_target, "[{}] reply not written: {}", what, text.error());
        return std::unexpected(os_error());
    }
    return std::move(*text);
}

}  // namespace

TextOutcome files_metadata_json(std::string_view folder) {
    // Each entry goes into the reply text as soon as its statx call is back:
    // appending to one string costs next to nothing, where building a tree
    // between the system calls made the listing a third slower.
    TextWriter out(metadata_reply_reserve);
    // The reply is begun before the folder is opened. If opening fails, the half-written text is
    // simply dropped and the error is returned in its place.
    out.begin_object().key("files").begin_array();
    auto listed = each_file_metadata(folder, [&](FileMetadata&& file) { write_file_metadata(out, file); });
    if (!listed) return std::unexpected(std::move(listed).error());
    out.end_array().end_object();
    return metadata_reply(std::move(out), "get_files_metadata");
}

namespace {

// Why `name` cannot be one entry of a folder, or nothing when it can.
std::optional<std::string_view> named_metadata_refusal(std::string_view name) {
    // "." and ".." name the folder itself and its parent, which would take the lookup away from
    // the entries of the pinned folder.
    if (name.empty() || name == "." || name == "..") return "a name must name an entry";
    // Counted in bytes, not characters, as Linux does for one path component: 128 letters of two
    // bytes each make 256 and are refused.
    if (name.size() > 255) return "a name has at most 255 bytes";
    // A '/' would let the name walk to other folders, and a NUL would cut it short at the system
    // call, so that another entry than the one asked for would be read.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return "a name holds no '/' and no NUL";
    }
    if (!util::text::is_valid_utf8(name)) return "a name must be UTF-8";
    return std::nullopt;
}

}  // namespace

// Answers in the order of `names`. Names that cannot be read are left out, so the reply may be
// shorter than the request and has to be matched by name, not by position; a name given twice is
// answered twice.
TextOutcome named_files_metadata_json(std::string_view folder, const std::vector<std::string>& names) {
    if (names.size() > named_metadata_max) {
        return std::unexpected(types::error::Error{503, fmt::format("at most {} names a call, {} asked",
                                                                    named_metadata_max, names.size())});
    }
    // All names are checked before the folder is opened: one bad name fails the whole call and
    // nothing is read.
    for (const std::string& name : names) {
        if (auto refused = named_metadata_refusal(name)) {
            return std::unexpected(types::error::Error{503, std::string(*refused)});
        }
    }
    auto reader = metadata_open_listing(folder, "get_named_files_metadata");
    if (!reader) return std::unexpected(std::move(reader).error().error);
    system_type::ListingTypes types;
    // About 200 bytes a record plus the frame. Three names reserve 664 bytes; from 328 names on
    // (65,664) the 64 KiB cap applies. It is only a reserve and does not limit the reply.
    TextWriter out(std::min(metadata_reply_reserve, names.size() * 200 + 64));
    out.begin_object().key("files").begin_array();
    for (const std::string& name : names) {
        // Gone since its folder was listed, or unreadable: not there now.
        auto st = fs::status_at(reader->fd(), name, false);
        if (!st) continue;
        write_file_metadata(out, metadata_record(name, st->type, &*st, folder, types));
    }
    out.end_array().end_object();
    return metadata_reply(std::move(out), "get_named_files_metadata");
}

namespace {

// A folder's own size is about the bytes of its entries on most file
// systems, near what its names take as JSON: room for the reply up front
// saves copying it as it grows. Bounded either way: some systems give 0 or
// far more.
std::size_t entries_reply_reserve(int fd) {
    constexpr std::size_t most = 8u << 20;
    auto st = fs::status_of(fd);
    if (!st) return metadata_reply_reserve;
    // A size of 0 gives 64 KiB, 1 MiB stays as it is and 100 MiB gives 8 MiB. The minimum is taken
    // in 64 bits before the cast, so a huge size cannot be cut to a small one where size_t is
    // narrower.
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(st->size, most)),
                                   metadata_reply_reserve, most);
}

}  // namespace

namespace {

// One letter per entry, so that letter i of `kinds` belongs to name i. folder_entries_json tests
// for 'd' when it sorts, so that letter cannot be changed here alone.
char entry_kind(fs::EntryType type) {
    return type == fs::EntryType::File        ? 'f'
           : type == fs::EntryType::Directory ? 'd'
           : type == fs::EntryType::Symlink   ? 'l'
                                              : 'o';
}

// {"names": [...], "kinds": "..."} in the drawn order and "placed", the count
// of them, when every name was placed (`places` the first of them, and
// "total", all their count, when only those were asked); else the names as
// read and "order".
void write_drawn_entries(TextWriter& out, const FolderNames& names, const std::vector<std::uint32_t>& places,
                         std::optional<std::size_t> total) {
    out.begin_object().key("names").begin_array();
    // `places` holds indexes into `names`. With names b, a, kinds "fd" and places 1, 0, the reply
    // has names a, b and kinds "df". When `total` is given, fewer places than names are expected;
    // without it, a shorter list means that some names have no place, and the reader needs "order"
    // to see which.
    if (total || places.size() == names.size()) {
        std::string drawn_kinds;
        drawn_kinds.reserve(places.size());
        for (const std::uint32_t place : places) {
            out.string(names.at(place));
            drawn_kinds += names.kinds[place];
        }
        out.end_array().key("kinds").string(drawn_kinds).key("placed").number(std::uint64_t{places.size()});
        if (total) out.key("total").number(std::uint64_t{*total});
    } else {
        for (std::size_t i = 0; i < names.size(); ++i) out.string(names.at(i));
        out.end_array().key("kinds").string(names.kinds).key("order").begin_array();
        for (const std::uint32_t place : places) out.number(std::uint64_t{place});
        out.end_array();
    }
    out.end_object();
}

// Every name of the folder the browser shows, with its kind: true when the
// folder was read to its end.
bool read_folder_names(fs::DirReader& reader, FolderNames& names) {
    return metadata_read_entries(reader, "list_folder_entries", [&](const fs::DirReader::EntryView& entry) {
        // Left out as get_files_metadata leaves them out.
        if (!entries_name_is_utf8(entry.name)) return;
        // May cost a status call when the folder does not give the type; an entry whose type stays
        // unknown is dropped with its name, which keeps names and kinds the same length.
        auto type = reader.type_of(entry);
        if (!type) return;
        names.add(entry.name, entry_kind(*type));
    });
}

// The folder's names from the listing kept of it, else read now (and kept
// when the folder is large and settled).
struct ListedNames {
    // Const and shared: the same listing can be held by the cache and by several requests at once,
    // so it must not be changed once it is built.
    std::shared_ptr<const FolderNames> names;
    // Set only when the names came from the cache; it may also carry a sort order made by an
    // earlier call.
    std::optional<FolderNamesCache::Kept> kept;
    // Set whenever the folder could be looked at, also for a fresh reading; folder_entries_json
    // files its sort order under it.
    std::optional<FolderStamp> stamp;
};
ListedNames listed_names(fs::DirReader& reader) {
    auto& cache = FolderNamesCache::instance();
    // Taken before the first look, so it is no later than the stamp or any name read.
    const auto read_at = std::chrono::system_clock::now();
    const auto before = look_at_folder(reader.fd());
    if (before && before->trusted) {
        // The members are initialised from left to right, so `names` is taken from `kept` before
        // `kept` is moved from. Keep this order if the fields are rearranged.
        if (auto kept = cache.find(before->stamp)) return {kept->names, std::move(kept), before->stamp};
    }
    auto names = std::make_shared<FolderNames>();
    const std::size_t reserve = entries_reply_reserve(reader.fd());
    names->bytes.reserve(reserve);
    // Guesses 16 bytes a name: the smallest reserve of 65,536 bytes makes room for 4,096 names.
    // Longer or shorter names only cost some memory or a regrowth.
    names->ends.reserve(reserve / 16);
    names->kinds.reserve(reserve / 16);
    const bool whole = read_folder_names(reader, *names);
    // A listing cut short by a failed read is answered but not kept, or later calls would go on
    // getting the partial one. The looks before and after enclose the reading, and the cache is
    // given both.
    if (whole && before) {
        if (auto after = look_at_folder(reader.fd())) cache.keep(*before, *after, read_at, names);
    }
    return {std::move(names), std::nullopt, before ? std::optional(before->stamp) : std::nullopt};
}

}  // namespace

// Without `order` the names go out as read. With it there are three forms: only the first names in
// drawn order, all names in drawn order, or the names as read with a list of places. The front end
// tells them apart by the keys "placed", "total" and "order".
TextOutcome folder_entries_json(std::string_view folder, const NameOrder* order) {
    auto reader = metadata_open_listing(folder, "list_folder_entries");
    if (!reader) return std::unexpected(std::move(reader).error().error);
    // Names are read where readdir left them; a stat only for an entry whose
    // type the folder does not say.
    const ListedNames listed = listed_names(*reader);
    // Refers into `listed`, whose shared pointer keeps the names alive even if the cache drops
    // them during this call.
    const FolderNames& names = *listed.names;
    // Four bytes more per name: two quotes, a comma and its letter in "kinds". A folder of 1,000
    // names with 20,000 bytes comes to 24,064 and is raised to 64 KiB.
    TextWriter out(std::clamp<std::size_t>(names.bytes.size() + names.size() * 4 + 64, metadata_reply_reserve,
                                           std::size_t{8} << 20));
    if (!order) {
        out.begin_object().key("names").begin_array();
        for (std::size_t i = 0; i < names.size(); ++i) out.string(names.at(i));
        out.end_array().key("kinds").string(names.kinds).end_object();
        return metadata_reply(std::move(out), "list_folder_entries");
    }
    // The drawn order: kept beside the listing once sorted whole.
    std::shared_ptr<const SortedNames> sorted;
    // A kept sort is used only if it was made by the same rule; another order is sorted anew from
    // the same names.
    if (listed.kept && listed.kept->sorted && listed.kept->sorted_by && same_sort(*listed.kept->sorted_by, *order)) {
        sorted = listed.kept->sorted;
    }
    std::optional<NameSorter> sorter;
    // From here on exactly one of `sorted` and `sorter` is set, which the choices below rely on.
    if (!sorted) {
        sorter.emplace(*order);
        sorter->reserve(names.bytes.size() + names.size());
        // Names are added in listing order, so the places the sorter gives back are indexes into
        // `names`.
        for (std::size_t i = 0; i < names.size(); ++i) sorter->add(names.at(i), names.kinds[i] == 'd');
    }
    const bool placed_all = sorted ? sorted->placed_all : sorter->placed_all();
    // Only the first names, when all have a place: the rest are not ordered.
    if (order->names_in_order && order->first && placed_all) {
        // Asking for 100 names of a folder of 30 gives 30, which also keeps the copy from the
        // sorted places within its range.
        const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(*order->first, names.size()));
        std::vector<std::uint32_t> places =
            sorted ? std::vector<std::uint32_t>(sorted->places.begin(), sorted->places.begin() + first)
                   : sorter->first_places(first);
        // The count of all names goes along, so the front end knows how many lie beyond the ones
        // sent. A partial sort made for this reply is not put in the cache.
        write_drawn_entries(out, names, places, names.size());
        return metadata_reply(std::move(out), "list_folder_entries");
    }
    if (!sorted) {
        auto whole = std::make_shared<SortedNames>(SortedNames{sorter->places(), placed_all});
        // Filed under the stamp taken before the names were read, so that it belongs to that state
        // of the folder; without a stamp the order serves this reply only.
        if (listed.stamp) FolderNamesCache::instance().keep_sorted(*listed.stamp, *order, whole);
        sorted = std::move(whole);
    }
    if (order->names_in_order) {
        write_drawn_entries(out, names, sorted->places, std::nullopt);
        return metadata_reply(std::move(out), "list_folder_entries");
    }
    // The caller wants names as read: place k of "order" is the index of the name to draw at
    // position k.
    out.begin_object().key("names").begin_array();
    for (std::size_t i = 0; i < names.size(); ++i) out.string(names.at(i));
    out.end_array().key("kinds").string(names.kinds).key("order").begin_array();
    for (const std::uint32_t place : sorted->places) out.number(std::uint64_t{place});
    out.end_array().end_object();
    return metadata_reply(std::move(out), "list_folder_entries");
}

// Gives only folders, without dot names. Unlike the file listing, a read that fails midway fails
// the whole call, and the children found so far are dropped.
std::expected<std::vector<TreeFolderMetadata>, types::error::Error> read_tree_children(
    std::string_view folder, std::optional<std::uint64_t> limit) {
    metadata_walk_hook(folder);
    auto reader = metadata_open_listing(folder, "list_tree_children");
    if (!reader) return std::unexpected(std::move(reader).error().error);
    std::vector<TreeFolderMetadata> children;
    while (true) {
        auto next = reader->next();
        if (!next) return std::unexpected(metadata_error(next.error()));
        if (!next->has_value()) break;
        const auto& entry = **next;
        if (entry.name.starts_with('.') || !util::text::is_valid_utf8(entry.name)) continue;
        auto type = reader->type_of(entry);
        if (!type || *type != fs::EntryType::Directory) continue;
        children.push_back(TreeFolderMetadata{entry.name});
        // Checked after each child found, so a limit of 1 stops at the first folder, enough to
        // tell whether there is anything to unfold.
        if (limit && children.size() >= *limit) break;
    }
    return children;
}

// Tells whether an entry lies at `path`; a link whose target is gone still counts as there. Only
// not found means false, and other failures are 501, so that no permission problem is taken for
// absence.
std::expected<bool, types::error::Error> entry_exists(std::string_view path) {
    const auto failed = [&](const fs::OsError& error) -> std::expected<bool, types::error::Error> {
        log::debug(metadata_log_target, "[path_entry_exists] failed to read metadata for {}: {}", fs::quoted_path(path),
                   error.message);
        return std::unexpected(os_error());
    };
    if (auto ok = fs::check_path(path); !ok) return failed(ok.error());
    auto own = BC_TRY(metadata_own_data("path_entry_exists"));
    const std::string c_path(path);
    // The entry itself, a final link not followed.
    util::UniqueFd entry(::open(c_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) {
        // Saved at once, since the calls that follow may overwrite errno.
        const fs::OsError error = fs::OsError::from_errno(errno);
        // Must come before the not-found answer: otherwise "false" would tell which names in the
        // own data do not exist.
        if (own.refuses_path(path)) return std::unexpected(own_data_error());
        if (error.not_found()) return false;
        return failed(error);
    }
    if (auto refused = metadata_refusal(own, entry.get(), "path_entry_exists", path)) {
        return std::unexpected(std::move(*refused));
    }
    auto st = fs::status_of(entry.get());
    if (!st) return failed(st.error());
    if (auto refused = metadata_link_refusal(own, *st, path)) return std::unexpected(std::move(*refused));
    return true;
}

// Adds up the sizes of the files below `root`. A file as root gives its own size, and a link or
// any other kind gives 0.
std::expected<std::uint64_t, types::error::Error> calculate_path_size(std::string_view root) {
    metadata_walk_hook(root);
    const auto failed = [&](const fs::OsError& error) -> std::expected<std::uint64_t, types::error::Error> {
        // Missing and forbidden folders are common among those asked about and stay out of the
        // log; the caller still gets the error.
        if (!error.not_found() && error.code != EACCES && error.code != EPERM) {
            log::debug(metadata_log_target, "[get_folder_size] failed for {}: {}", fs::quoted_path(root),
                       error.message);
        }
        return std::unexpected(metadata_error(error));
    };
    if (auto ok = fs::check_path(root); !ok) return failed(ok.error());
    auto own = BC_TRY(metadata_own_data("get_folder_size"));
    const std::string c_root(root);
    // Pinned without following a final link: the walk reads this folder.
    util::UniqueFd pinned(root.empty() ? -1 : ::open(c_root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (pinned.get() < 0) {
        // No open was tried for an empty root, so errno holds nothing of use and the error is
        // named here.
        const fs::OsError error = fs::OsError::from_errno(root.empty() ? ENOENT : errno);
        if (own.refuses_path(root)) return std::unexpected(own_data_error());
        return failed(error);
    }
    // The reach is kept and not only tested, because the walk's guard is made from it below;
    // metadata_refusal would give just the verdict.
    auto reach = own.reach_of(pinned.get());
    if (!reach) return failed(reach.error());
    if (own_data::refused(*reach)) return std::unexpected(own_data_error());
    auto st = fs::status_of(pinned.get());
    if (!st) return failed(st.error());
    if (auto refused = metadata_link_refusal(own, *st, root)) return std::unexpected(std::move(*refused));
    if (st->type == fs::EntryType::File) return st->size;
    if (st->type != fs::EntryType::Directory) return 0;
    std::uint64_t total = 0;
    // The walk gets a pointer to this guard, so it has to outlive the call.
    const fs::WalkGuard guard = own.walk_guard(*reach);
    auto walked = fs::walk_pinned(pinned.get(), root, {.max_depth = std::nullopt, .visit_root = false, .guard = &guard},
                                  [&](const fs::WalkEntry& entry) {
                                      if (entry.type == fs::EntryType::File) {
                                          // Read anew relative to the parent's descriptor, and the
                                          // type checked again, as the entry may have been
                                          // replaced since the walk saw it. One that can no longer
                                          // be read adds nothing, and the walk goes on.
                                          if (auto own_status = fs::status_at(entry.parent_fd, entry.name, false);
                                              own_status && own_status->type == fs::EntryType::File) {
                                              total = saturating_add(total, own_status->size);
                                          }
                                      }
                                      return fs::WalkStep::Continue;
                                  });
    if (!walked) return failed(walked.error());
    return total;
}

void get_files_metadata(std::string folder, TextAnswer answer) {
    // Copied for the guard's log line before `folder` is moved into the job. Arguments are
    // evaluated in no fixed order, so a copy made within the call could find the string already
    // moved from.
    std::string path = folder;
    metadata_on_blocking<TextOutcome>("get_files_metadata", std::move(path), std::move(answer),
                                      [folder = std::move(folder)]() -> TextOutcome {
                                          return files_metadata_json(folder);
                                      });
}

void list_folder_entries(std::string folder, std::optional<NameOrder> order, TextAnswer answer) {
    std::string path = folder;
    metadata_on_blocking<TextOutcome>("list_folder_entries", std::move(path), std::move(answer),
                                      [folder = std::move(folder), order]() -> TextOutcome {
                                          // `order` is held by value in the job, so the pointer
                                          // stays valid for the whole call; a null pointer asks
                                          // for the names as read.
                                          return folder_entries_json(folder, order ? &*order : nullptr);
                                      });
}

void get_named_files_metadata(std::string folder, std::vector<std::string> names, TextAnswer answer) {
    std::string path = folder;
    metadata_on_blocking<TextOutcome>("get_named_files_metadata", std::move(path), std::move(answer),
                                      [folder = std::move(folder), names = std::move(names)]() -> TextOutcome {
                                          return named_files_metadata_json(folder, names);
                                      });
}

void list_tree_children(std::string folder, std::optional<std::uint64_t> limit, Answer answer) {
    // Captures a copy of `folder`, since the original is moved from when the job is handed over
    // below.
    auto work = [folder, limit]() mutable -> CommandOutcome {
        auto children = BC_TRY(read_tree_children(folder, limit));
        Json out = Json::array();
        for (const auto& child : children) out.push_back(json::write(child));
        return out;
    };
    // A full listing starts at once; only limited ones queue for a permit, so many small probes
    // cannot fill the blocking pool.
    if (!limit) {
        metadata_on_blocking<CommandOutcome>("list_tree_children", std::move(folder), std::move(answer),
                                             std::move(work));
        return;
    }
    // The permit is held until the listing has answered.
    auto answer_holder = std::make_shared<Answer>(std::move(answer));
    (void)tree_probe_semaphore().acquire(
        [folder = std::move(folder), answer_holder, work = std::move(work)](runtime::SemaphorePermit permit) mutable {
            CommandOutcome outcome = work();
            (*answer_holder)(std::move(outcome));
            // Given back only after the answer, so the number of answers under way is bounded as
            // well; get_folder_size does it the other way round.
            permit.release();
        },
        runtime::RunOn::Blocking);
}

void path_entry_exists(std::string path, Answer answer) {
    std::string copy = path;
    metadata_on_blocking<CommandOutcome>("path_entry_exists", std::move(copy), std::move(answer),
                                         [path = std::move(path)]() -> CommandOutcome {
                                             auto exists = BC_TRY(entry_exists(path));
                                             return Json(exists);
                                         });
}

void get_folder_size(std::string path, Answer answer) {
    auto answer_holder = std::make_shared<Answer>(std::move(answer));
    (void)folder_size_semaphore().acquire(
        [path = std::move(path), answer_holder](runtime::SemaphorePermit permit) mutable {
            // Runs with the permit held, which keeps the number of walks reading the disk at one
            // time within the semaphore's four.
            auto size = calculate_path_size(path);
            // The walk is over: the next one may start before the reply goes.
            permit.release();
            if (size) {
                (*answer_holder)(Json(*size));
                return;
            }
            (*answer_holder)(std::unexpected(std::move(size).error()));
        },
        runtime::RunOn::Blocking);
}

namespace testing {

// Replaces the hook for walks that start later; one that has already copied the old hook still
// calls it. An empty function turns it off.
void set_walk_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(g_metadata_hook_mutex);
    g_metadata_walk_hook = std::move(hook);
}

}  // namespace testing

}  // namespace bc::plugins::files::file_metadata
