/*
 * Turns inotify events under a set of files and folders into JSON change records and sends them in
 * batches over a channel. start_watch checks the roots, opens the descriptors, adds the watches
 * and then starts one thread; from then on that thread alone uses the map from watch descriptor to
 * path. The thread sleeps in poll, gathers records until a deadline set by the first of them, and
 * sends the batch. Stopping wakes it through an eventfd and joins it; the stop flag, the sender
 * and the thread handle are shared between threads under a mutex.
 */
#include "platform/shell/plugins/fs/watch.hpp"

#include <dirent.h>  // DT_DIR
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/shell/paths/canonical.hpp"
#include "platform/shell/plugins/fs/folder_listing.hpp"
#include "runtime/thread_name.hpp"
#include "util/text.hpp"

namespace bc::platform::shell::fs {

namespace {

// IN_ONLYDIR makes the kernel refuse the watch if the path is no folder, whatever was found out
// about it before.
constexpr std::uint32_t folder_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t file_mask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string watch_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Linux file names are arbitrary bytes while JSON text must be UTF-8, so paths pass through here
// on their way into messages and records.
std::string shown(const std::string& path) { return util::text::to_valid_utf8(path); }

}  // namespace

// One change on its way to the page.
struct ChangeRecord {
    // One of "create", "remove", "rename", "modify", "attrib" or "overflow".
    std::string kind;
    // One path for most kinds, the old and then the new path for "rename", and none for
    // "overflow".
    std::vector<std::string> paths;
    friend bool operator==(const ChangeRecord&, const ChangeRecord&) = default;
};

// Must be owned by a shared_ptr: the thread holds a reference to the core, so the core outlives
// run() even if its other owners let go first.
class WatchCore : public std::enable_shared_from_this<WatchCore> {
public:
    WatchCore(WatchOptions options, std::shared_ptr<const paths::PathScope> scope, ChannelSender sender)
        : m_options(options), m_scope(std::move(scope)), m_sender(std::move(sender)) {}

    // Must succeed before add_root() and start(). Both descriptors are non-blocking, so run() can
    // read inotify until nothing is left without getting stuck.
    Result<void> open_fds() {
        m_inotify = paths::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!m_inotify && errno == EMFILE) {
            return fail("failed to start watching: the system's limit of inotify instances is reached");
        }
        if (!m_inotify) return fail("failed to start watching: {}", watch_error_text(errno));
        m_wake = paths::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!m_wake) return fail("failed to start watching: {}", watch_error_text(errno));
        return {};
    }

    // Checks a root before anything is taken from the system: it must open,
    // and a recursive folder tree must fit the folder bound together with the
    // roots checked before it. Bad input is then refused the same way however
    // many inotify instances and watches the user's other programs hold.
    Result<void> check_root(const std::filesystem::path& root, std::size_t& folders) {
        // O_PATH is enough for fstat; listing the folder needs the second, readable descriptor
        // below.
        auto fd = BC_TRY(paths::open_no_follow(root, O_PATH));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail("failed to watch {}: {}", shown(root), watch_error_text(errno));
        // A file, or a folder watched without its subfolders, costs one watch. With one file and
        // one recursive folder holding two admitted subfolders as roots, the shared counter ends
        // at 1 + 3 = 4.
        if (!S_ISDIR(st.st_mode) || !m_options.recursive) {
            if (++folders > max_watched_folders) return fail("watch covers more than {} folders", max_watched_folders);
            return {};
        }
        auto counted = BC_TRY(paths::open_no_follow(root, O_RDONLY | O_DIRECTORY));
        auto count = [&folders](int, const std::string&) -> Result<void> {
            if (++folders > max_watched_folders) return fail("watch covers more than {} folders", max_watched_folders);
            return {};
        };
        return walk_folder(counted.get(), root.native(), 0, count);
    }

    // Adds a root: a folder (and, recursively, the folders below it) or a file.
    Result<void> add_root(const std::filesystem::path& root) {
        // The root is opened and examined anew, since it may have changed between check_root() and
        // now.
        auto fd = BC_TRY(paths::open_no_follow(root, O_PATH));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail("failed to watch {}: {}", shown(root), watch_error_text(errno));
        if (!S_ISDIR(st.st_mode)) {
            return add_watch(fd.get(), root.native(), file_mask);
        }
        auto dir = BC_TRY(paths::open_no_follow(root, O_RDONLY | O_DIRECTORY));
        return add_folder(std::move(dir), root.native(), 0);
    }

    // The thread may already be running before its handle is stored; the lock pairs with the one
    // under which stop() takes the handle out.
    Result<void> start() {
        auto thread = BC_TRY(runtime::spawn_named_thread("fs-watch", [self = shared_from_this()] { self->run(); }));
        std::lock_guard lock(m_mutex);
        m_thread = std::move(thread);
        return {};
    }

    // A second call returns at once, even while the first still waits for the thread. A batch
    // being sent at that moment is finished first, because send() looks at the stop flag once per
    // batch.
    void stop() {
        runtime::NamedThread thread;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped) return;
            m_stopped = true;
            // The handle is moved out so that the join happens without the lock: send() takes the
            // same mutex, and joining while holding it would deadlock.
            thread = std::move(m_thread);
        }
        const std::uint64_t one = 1;
        if (m_wake) (void)!::write(m_wake.get(), &one, sizeof one);
        if (thread.joinable()) {
            // A thread that joins itself would deadlock.
            if (pthread_equal(thread.native_handle(), pthread_self())) {
                thread.detach();  // closed from its own channel send; run() ends on its own
            } else {
                thread.join();
            }
        }
        std::lock_guard lock(m_mutex);
        m_sender.reset();  // the sender holds the web view and, through it, the shell
    }

private:
    Result<void> add_watch(int fd, const std::string& path, std::uint32_t mask) {
        if (m_folders.size() >= max_watched_folders) {
            return fail("watch covers more than {} folders", max_watched_folders);
        }
        // Through the descriptor, so the watch lands on what was opened.
        const std::string via = "/proc/self/fd/" + std::to_string(fd);
        const int wd = ::inotify_add_watch(m_inotify.get(), via.c_str(), mask);
        if (wd < 0 && errno == ENOSPC) {
            return fail("failed to watch {}: the system's limit of inotify watches is reached", shown(path));
        }
        if (wd < 0) return fail("failed to watch {}: {}", shown(path), watch_error_text(errno));
        // Inotify keeps one watch per inode and returns the same descriptor when it is added
        // again. Re-adding a folder that was renamed within the tree thus replaces its old path
        // here instead of adding an entry.
        m_folders[wd] = path;
        return {};
    }

    // Visits a folder and, for a recursive watch, the folders below it that
    // the scope lets through, each opened beneath its parent; open
    // descriptors are bounded by the depth of the tree.
    template <typename Visit>
    Result<void> walk_folder(int dir, const std::string& path, std::size_t depth, Visit& visit) {
        // The root of a walk counts as depth 0.
        if (depth > max_tree_depth) return fail("folder tree deeper than {} levels", max_tree_depth);
        // Visiting comes before listing. When the visit adds a watch, a subfolder created in
        // between is either in the listing or reported as an event; the other order would leave a
        // gap.
        BC_TRY(visit(dir, path));
        if (!m_options.recursive) return {};
        auto listed = BC_TRY(list_folder(dir, path, max_size_entries));
        if (!listed) return fail("folder {} has more than {} entries", shown(path), max_size_entries);
        for (const auto& entry : *listed) {
            if (entry.type != DT_DIR) continue;
            // The case for "/" avoids a double slash: "/" and "srv" give "/srv", not "//srv",
            // which would not equal paths built elsewhere.
            const std::string child = path == "/" ? "/" + entry.name : path + "/" + entry.name;
            if (!m_scope->matches(child)) continue;  // hidden folders stay unwatched
            // Opening relative to the parent's descriptor keeps the walk in the tree even if a
            // folder further up is renamed or swapped for a link meanwhile.
            paths::UniqueFd fd(::openat(dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) continue;  // gone or replaced by a link since the listing
            BC_TRY(walk_folder(fd.get(), child, depth + 1, visit));
        }
        return {};
    }

    // The descriptors are needed only during the walk; a watch belongs to the inode and stays
    // after they close.
    Result<void> add_folder(paths::UniqueFd dir, const std::string& path, std::size_t depth) {
        auto watch = [this](int fd, const std::string& folder) { return add_watch(fd, folder, folder_mask); };
        return walk_folder(dir.get(), path, depth, watch);
    }

    void run() {
        std::vector<ChangeRecord> pending;
        std::map<std::uint32_t, std::size_t> moves;  // cookie -> index of its "remove" in pending
        bool lost = false;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        alignas(inotify_event) char buffer[64 * 1024];

        // Only the last record is compared, so two writes in a row to one file give one "modify",
        // while writes to a, b and a again give three.
        const auto push = [&](ChangeRecord record) {
            if (!pending.empty() && pending.back() == record) return;
            if (pending.size() >= max_pending_changes) {
                lost = true;
                return;
            }
            pending.push_back(std::move(record));
        };

        for (;;) {
            int timeout = -1;
            if (deadline) {
                // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be
                // 0, and the loop would spin until the deadline.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            pollfd fds[2] = {{m_wake.get(), POLLIN, 0}, {m_inotify.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) return;
            // The eventfd is not read, so it stays readable once written. Changes still pending
            // are dropped here.
            if (fds[0].revents != 0) return;
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                for (;;) {
                    const ssize_t got = ::read(m_inotify.get(), buffer, sizeof buffer);
                    if (got <= 0) break;
                    for (ssize_t at = 0; at < got;) {
                        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                        // The length includes the zero bytes that pad the name, so this lands on
                        // the next event.
                        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                        handle(*event, push, pending, moves, lost);
                    }
                }
                // Later changes don't move the deadline, so a steady stream can't hold a batch
                // back. With a delay of 500 ms, changes at 0 and 400 ms both go out at about 500
                // ms.
                if (!deadline && (!pending.empty() || lost)) {
                    deadline = std::chrono::steady_clock::now() + m_options.delay;
                }
            }
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                deadline.reset();
                // The indexes point into the batch about to be swapped out. A move whose halves
                // fall into two batches is therefore sent as a "remove" and a "create".
                moves.clear();
                if (lost) push(ChangeRecord{"overflow", {}});
                lost = false;
                std::vector<ChangeRecord> sending;
                sending.swap(pending);
                if (!send(sending)) return;
            }
        }
    }

    template <class Push>
    void handle(const inotify_event& event, Push& push, std::vector<ChangeRecord>& pending,
                std::map<std::uint32_t, std::size_t>& moves, bool& lost) {
        // Tested before the lookup, because a queue overflow belongs to no watch and carries
        // descriptor -1.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            lost = true;
            return;
        }
        const auto folder = m_folders.find(event.wd);
        if (folder == m_folders.end()) return;
        // The kernel has dropped this watch, for instance because its folder was deleted; erasing
        // the entry also frees a place under the folder bound.
        if ((event.mask & IN_IGNORED) != 0) {
            m_folders.erase(folder);
            return;
        }
        std::string path = folder->second;
        // A name is present only for an entry inside a watched folder; without one the event is
        // about the watched object itself. "/data/notes" with the name "a.txt" gives
        // "/data/notes/a.txt".
        if (event.len > 0) {
            const std::string_view name(event.name, ::strnlen(event.name, event.len));
            path = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
        }
        // Changes to hidden names are not the page's to see.
        if (!m_scope->matches(path)) return;
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            if ((event.mask & IN_ISDIR) != 0 && m_options.recursive) watch_new_folder(path, lost);
            if ((event.mask & IN_MOVED_TO) != 0) {
                // Both halves of a move carry the same cookie. If pending[2] is the "remove" of
                // /d/a and moves[7] is 2, the arrival of /d/b with cookie 7 turns pending[2] into
                // a "rename" of /d/a and /d/b. With no first half, as for a move from outside or
                // from a hidden name, it becomes a "create".
                const auto from = moves.find(event.cookie);
                if (from != moves.end() && from->second < pending.size()) {
                    ChangeRecord& moved = pending[from->second];
                    moved.kind = "rename";
                    moved.paths.push_back(std::move(path));
                    moves.erase(from);
                    return;
                }
            }
            push(ChangeRecord{"create", {std::move(path)}});
        } else if ((event.mask & IN_MOVED_FROM) != 0) {
            push(ChangeRecord{"remove", {path}});
            // push may have dropped the record, so the index is stored only if the last record
            // carries just this path.
            if (!pending.empty() && pending.back().paths.size() == 1 && pending.back().paths[0] == path) {
                moves[event.cookie] = pending.size() - 1;
            }
        } else if ((event.mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            // A watched folder's own removal also shows as IN_DELETE in its parent.
            if ((event.mask & IN_DELETE_SELF) != 0 && event.len == 0 && is_watched_below_parent(path)) return;
            push(ChangeRecord{"remove", {std::move(path)}});
        } else if ((event.mask & IN_MODIFY) != 0) {
            push(ChangeRecord{"modify", {std::move(path)}});
        } else if ((event.mask & IN_ATTRIB) != 0) {
            push(ChangeRecord{"attrib", {std::move(path)}});
        }
    }

    bool is_watched_below_parent(const std::string& path) const {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return false;
        const std::string parent = path.substr(0, slash);
        return std::any_of(m_folders.begin(), m_folders.end(), [&](const auto& f) { return f.second == parent; });
    }

    // Runs on the watch thread. If a bound stops the walk midway, the watches added so far stay.
    void watch_new_folder(const std::string& path, bool& lost) {
        auto dir = paths::open_no_follow(path, O_RDONLY | O_DIRECTORY);
        if (!dir) return;  // already gone again
        const std::size_t depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
        // The clamp keeps the new folder itself within the depth bound, so it can still get a
        // watch when its path is very deep.
        if (!add_folder(std::move(*dir), path, std::min(depth, max_tree_depth))) {
            lost = true;  // past a bound: the page learns that it misses changes
        }
    }

    bool send(const std::vector<ChangeRecord>& records) {
        std::optional<ChannelSender> sender;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped) return false;
            // The sender is copied and used outside the lock, because a send can lead to stop() on
            // this same thread, which locks the mutex again.
            sender = m_sender;
        }
        if (!sender) return false;
        for (const auto& record : records) {
            Json data = Json::object();
            data["kind"] = record.kind;
            Json paths_json = Json::array();
            for (const auto& p : record.paths) paths_json.push_back(shown(p));
            data["paths"] = std::move(paths_json);
            if (!sender->send(std::move(data))) return false;  // the web view is gone
        }
        return true;
    }

    const WatchOptions m_options;
    const std::shared_ptr<const paths::PathScope> m_scope;
    paths::UniqueFd m_inotify;
    paths::UniqueFd m_wake;
    // Owned by the watch thread once it runs.
    std::map<int, std::string> m_folders;

    // Guards the three members below.
    std::mutex m_mutex;
    bool m_stopped = false;
    std::optional<ChannelSender> m_sender;
    runtime::NamedThread m_thread;
};

FsWatch::~FsWatch() { m_core->stop(); }

void stop_watch(WatchCore& core) { core.stop(); }

// No thread runs until the last step, so the watch map needs no lock while the roots are added. On
// a failure before that, the core is destroyed, and closing its inotify descriptor removes the
// watches already added.
Result<std::shared_ptr<WatchCore>> start_watch(const std::vector<std::filesystem::path>& roots, WatchOptions options,
                                               std::shared_ptr<const paths::PathScope> scope, ChannelSender sender) {
    auto core = std::make_shared<WatchCore>(options, std::move(scope), std::move(sender));
    std::size_t folders = 0;
    for (const auto& root : roots) {
        BC_TRY(core->check_root(root, folders));
    }
    BC_TRY(core->open_fds());
    for (const auto& root : roots) {
        BC_TRY(core->add_root(root));
    }
    BC_TRY(core->start());
    return core;
}

}  // namespace bc::platform::shell::fs
