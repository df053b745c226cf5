/*
 * Exercises copy and move jobs on real file systems: updates, cancels, the queue, path checks,
 * publishing, crash recovery and the refusal of the application's own data. Many tests call the
 * worker directly; the queue tests go through start_copy_job and wait for the final update on a
 * Recorder. Trees are compared as snapshot() maps, and a step hook lets a test act or return an
 * errno at a named step. Tests that need another user, a full disk or a kill start this program
 * again with a disabled helper test, which reports through files. Journal folder, hook and permits
 * are process-wide, so tests restore them.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/os/fs/fs.hpp"
#include "platform/os/fs/testing_private_mounts.hpp"
#include "plugins/files/copy_job/commands.hpp"
#include "plugins/files/copy_job/journal.hpp"
#include "plugins/files/copy_job/steps.hpp"
#include "plugins/files/copy_job/temporary.hpp"
#include "plugins/files/copy_job/worker.hpp"
#include "plugins/files/own_data/testing_own_data_scene.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/log_capture.hpp"
#include "util/uuid.hpp"

// POSIX leaves it to the program to declare this variable. spawn_self copies the entries to build
// a child's environment.
extern char** environ;

namespace bc::plugins::files::copy_job {
namespace {

namespace sfs = std::filesystem;
using platform::os::fs::OsError;
using platform::os::fs::quoted_path;

// The quoted form of a path as it stands in the expected error texts.
std::string q(const sfs::path& p) { return quoted_path(p.native()); }
// The text of an errno as it stands in the expected error messages, so that a test names the code
// and not the wording.
std::string os_text(int code) { return OsError::from_errno(code).message; }

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X's in the string's own buffer, so after the call `pattern` holds
        // the name of the folder that was made.
        std::string pattern = (sfs::temp_directory_path() / "bc-copy-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The owner's rights come back on the top folder first, so that a test which took them
        // away does not stop the removal. Errors are dropped, because a destructor has no caller
        // to report them to.
        sfs::permissions(m_path, sfs::perms::owner_all, sfs::perm_options::add, ignored);
        sfs::remove_all(m_path, ignored);
    }
    const sfs::path& path() const { return m_path; }
    sfs::path operator/(std::string_view name) const { return m_path / name; }

private:
    sfs::path m_path;
};

void write_file(const sfs::path& path, std::string_view bytes, mode_t mode = 0644) {
    // The mode given to open is cut by the umask and ignored for a file that exists, which is why
    // fchmod sets it again after the write. An ASSERT in here leaves this helper and not the
    // calling test, which goes on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string read_file(const sfs::path& path) {
    // A file that cannot be opened reads as an empty string, so comparing the result with expected
    // bytes also fails for a missing file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every entry below `root` as "type mode content-or-link-text", by relative
// path; a missing root is an empty map with the one key "<missing>".
std::map<std::string, std::string> snapshot(const sfs::path& root) {
    std::map<std::string, std::string> out;
    struct stat st {};
    // lstat, so a link is recorded as itself. A root that is a plain file or a link gives a map
    // with the one key "", and a file can then be compared in the same way as a tree.
    if (::lstat(root.c_str(), &st) != 0) return {{"<missing>", ""}};
    auto describe = [](const sfs::path& p, const struct stat& s) {
        std::string kind = S_ISDIR(s.st_mode) ? "d" : S_ISLNK(s.st_mode) ? "l" : S_ISREG(s.st_mode) ? "f" : "?";
        std::string body;
        if (S_ISREG(s.st_mode)) body = read_file(p);
        if (S_ISLNK(s.st_mode)) body = sfs::read_symlink(p).native();
        // A file of mode 0640 holding hello becomes "f 640 hello", and a link to ../plain becomes
        // "l 0 ../plain". The mode of a link is written as 0 because it says nothing about the
        // entry.
        return fmt::format("{} {:o} {}", kind, S_ISLNK(s.st_mode) ? 0 : (s.st_mode & 07777), body);
    };
    out[""] = describe(root, st);
    if (!S_ISDIR(st.st_mode)) return out;
    // Folder links are not entered, and the order of the listing does not matter, as the map sorts
    // by relative path. Times and extended attributes are left out; the test that cares for them
    // reads them itself.
    for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
        struct stat s {};
        ::lstat(it->path().c_str(), &s);
        out[sfs::relative(it->path(), root).native()] = describe(it->path(), s);
    }
    return out;
}

// Names in `folder` that a job left beside its destination.
std::vector<std::string> leftovers(const sfs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // Looks at the direct children of `folder` and not below them, so a caller passes the parent
    // of the destination itself. A folder that cannot be opened gives an empty list.
    for (auto it = sfs::directory_iterator(folder, ec); !ec && it != sfs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().native();
        if (name.starts_with(".brindlecourt-")) out.push_back(name);
    }
    return out;
}

// Polls `done` on the calling thread until it is true or 30 seconds have passed. It serves for
// state that other threads change without a signal to wait on, such as the count of active jobs or
// the size of the registry.
template <class F>
bool eventually(F&& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Sleeps between looks (growing to 20 ms), leaving the CPU to the workers.
    auto pause = std::chrono::microseconds(200);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(pause);
        // From 200 us the pause doubles up to 12,800 us and is then held at 20,000, so a quick
        // change is seen early and a slow one costs few looks.
        pause = std::min(pause * 2, std::chrono::microseconds(20'000));
    }
    return true;
}

// The three statuses that end a job's updates. Recorder::wait_final looks for one of them in the
// last update received.
bool is_final(const Json& update) {
    const auto status = update["status"].get<std::string>();
    return status == "completed" || status == "cancelled" || status == "failed";
}

// The channel of one job, as the front end would see it.
class Recorder {
public:
    // The function returned keeps a pointer to this recorder, so the job has to be done sending
    // before the recorder goes out of scope. With `delivers` false it plays a front end that went
    // away: the update is recorded here but reported to the job as not delivered.
    UpdateChannel channel(bool delivers = true) {
        return [this, delivers](const Json& update) {
            std::lock_guard lock(m_mutex);
            m_updates.push_back(update);
            m_changed.notify_all();
            return delivers;
        };
    }
    // The condition is tested before the first wait, so a final update that came earlier counts
    // too. A queued job leaves the registry and lowers the active count after sending this update,
    // so a test that looks at those has to wait once more. False means that the time ran out.
    bool wait_final() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return !m_updates.empty() && is_final(m_updates.back()); });
    }
    std::vector<Json> updates() {
        std::lock_guard lock(m_mutex);
        // A copy made under the lock, which a test can walk while a job is still sending.
        return m_updates;
    }
    // "status copiedBytes" of each update, with the error when there is one.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& u : updates()) {
            std::string line =
                fmt::format("{} {}", u["status"].get<std::string>(), u["copiedBytes"].get<std::uint64_t>());
            if (!u["error"].is_null()) line += " " + u["error"].get<std::string>();
            // Gives for example "copying 1234", or "failed 0 copy paths must be absolute" when the
            // update carries an error.
            out.push_back(line);
        }
        return out;
    }
    Json last() {
        std::lock_guard lock(m_mutex);
        return m_updates.empty() ? Json() : m_updates.back();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_updates;
};

// Runs this test program again with only `test` (a disabled helper test) and
// `variable` (NAME=value) added to the environment; stdout to /dev/null.
pid_t spawn_self(std::string_view test, std::string variable) {
    // The equals sign is kept in `name`, so that an inherited entry of the same variable is
    // replaced while a longer name stays: "A=" does not match "AB=1". It is cut out before
    // `variable` is moved from.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    std::vector<std::string> variables = {std::move(variable)};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(name)) variables.emplace_back(*entry);
    }
    std::vector<char*> envp;
    // The pointers lead into the strings' own buffers, so the vector has to be complete before
    // they are taken; adding a string afterwards could move the buffers. posix_spawn expects a
    // null pointer at the end.
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    // Names the running program itself, so the child is the same build whatever the working folder
    // or the path it was started by.
    std::string program = "/proc/self/exe";
    std::string all = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=" + std::string(test);
    char* argv[] = {program.data(), all.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With its standard output dropped, a helper tells its result through its exit status and
    // through the files it writes.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return child;
}

// A gate that refuses. NewWorkGate is a plain function pointer, so a lambda that captures
// something could not be used in its place.
bool refuse_new_work() { return true; }

// Every free permit of the queue: jobs started now stay queued.
std::vector<runtime::SemaphorePermit> hold_all_permits() {
    // The loop ends when try_acquire has nothing left to give. The permits go back when the vector
    // is cleared or destroyed, and waiting jobs start then. Callers compare the size with
    // copy_job_permits to be sure that no earlier job still holds one.
    std::vector<runtime::SemaphorePermit> held;
    while (auto permit = copy_job_semaphore().try_acquire()) held.push_back(std::move(*permit));
    return held;
}

// One copy through the worker alone (the job already "copying").
struct DirectCopy {
    std::string id = uuid::new_v4();
    Recorder recorder;
    std::optional<std::string> failure;
    Json last;

    // The whole copy runs inside the constructor on the test's own thread, so afterwards `last` is
    // the final update and `failure` what the worker returned. The state is moved to Copying by
    // hand, because in the real flow QueuedCopyJob::on_permit does that before it calls the
    // worker.
    DirectCopy(const sfs::path& source, const sfs::path& destination, bool replace = false) {
        CopyJobControl control;
        EXPECT_TRUE(control.compare_exchange(JobState::Queued, JobState::Copying));
        failure = run_copy_job(id, CopyJobRequest{source.native(), destination.native(), replace}, control,
                               recorder.channel());
        last = recorder.last();
    }
    std::string error() const { return last["error"].is_null() ? "" : last["error"].get<std::string>(); }
    std::vector<std::string> cleanup() const { return last["cleanupRequiredPaths"].get<std::vector<std::string>>(); }
    // The temporary name comes from the job id, so a test can state the exact path that an error
    // or a cleanup list names.
    sfs::path staging(const sfs::path& parent) const { return parent / temporary::copy_staging_name(id); }
};

class CopyJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);
        // The umask is fixed above so that expected modes do not depend on the caller's, and the
        // journals go to this test's own folder. The active count is kept as a base line because
        // it belongs to the whole process and another test may have left its mark on it.
        journal::configure(m_dir / "file-jobs");
        m_active_before = active_jobs();
    }
    void TearDown() override {
        // The hook goes first, since the lambdas that tests install refer to their local
        // variables. The count is then polled, because a job lowers it after its final update has
        // been sent.
        set_step_hook(nullptr);
        EXPECT_TRUE(eventually([&] { return active_jobs() == m_active_before; }));
        // No job leaves its journal behind.
        std::error_code ec;
        // An error from is_empty is accepted as well, since a test whose jobs wrote no journal can
        // end without the folder existing.
        EXPECT_TRUE(sfs::is_empty(m_dir / "file-jobs", ec) || ec);
        journal::configure(std::nullopt);
    }
    TempDir m_dir;
    std::size_t m_active_before = 0;
};

// ---- the updates of a job ----------------------------------------------------

TEST_F(CopyJobTest, UpdateSequences) {
    write_file(m_dir / "one", std::string(1234, 'x'));
    sfs::create_directory(m_dir / "empty");
    struct Case {
        std::string name;
        std::string source;
        std::string destination;
        bool delivers;
        std::vector<std::string> expected;
    };
    // The empty folder has no progress line, as that comes with a copied file. The one file of
    // 1,234 bytes does report, because the reporter starts with its last update a second in the
    // past. The relative path fails after "copying", which shows that the worker checks the paths
    // and not start_copy_job.
    const std::vector<Case> cases = {
        {"empty folder",
         (m_dir / "empty").native(),
         (m_dir / "empty-copy").native(),
         true,
         {"queued 0", "copying 0", "finalizing 0", "completed 0"}},
        {"one file",
         (m_dir / "one").native(),
         (m_dir / "one-copy").native(),
         true,
         {"queued 0", "copying 0", "copying 1234", "finalizing 1234", "completed 1234"}},
        {"relative path",
         "one",
         (m_dir / "rel-copy").native(),
         true,
         {"queued 0", "copying 0", "failed 0 copy paths must be absolute"}},
        {"dropped channel",
         (m_dir / "one").native(),
         (m_dir / "dropped-copy").native(),
         false,
         {"queued 0", "copying 0", "copying 1234", "finalizing 1234", "completed 1234"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        // A null gate accepts new work.
        auto id = start_copy_job(CopyJobRequest{c.source, c.destination, false}, recorder.channel(c.delivers), nullptr);
        ASSERT_TRUE(id);
        // The text form of a UUID is 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(id->size(), 36u);
        ASSERT_TRUE(recorder.wait_final());
        EXPECT_EQ(recorder.lines(), c.expected);
        for (const auto& update : recorder.updates()) {
            EXPECT_EQ(update["jobId"], *id);
            EXPECT_TRUE(update.contains("error"));
            EXPECT_EQ(update["cleanupRequiredPaths"], Json::array());
        }
        EXPECT_TRUE(leftovers(m_dir.path()).empty());
        // A job removes itself from the registry before it lowers the count, so once the count is
        // back the cancel below is sure to find no entry. The job did not end in CancelRequested,
        // so its id was not remembered and the answer is false.
        EXPECT_TRUE(eventually([&] { return active_jobs() == m_active_before; }));
        EXPECT_FALSE(cancel_copy_job(*id));  // ended and removed
    }
    EXPECT_EQ(read_file(m_dir / "dropped-copy"), std::string(1234, 'x'));
    // Fixes the names and the order of the keys in the JSON that a channel receives.
    EXPECT_EQ(json::dump(json::write(CopyJobUpdate{"i", CopyJobStatus::Failed, 7, "e", {"p"}})),
              R"({"jobId":"i","status":"failed","copiedBytes":7,"error":"e","cleanupRequiredPaths":["p"]})");
}

TEST_F(CopyJobTest, RefusedDuringTheExit) {
    Recorder recorder;
    // The gate is asked before an id is made or a job is registered, so no update is sent, and the
    // count that was raised at the start is lowered again.
    auto id = start_copy_job(CopyJobRequest{"/a", "/b", false}, recorder.channel(), &refuse_new_work);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "Application is shutting down");
    EXPECT_TRUE(recorder.updates().empty());
    EXPECT_EQ(active_jobs(), m_active_before);

    std::optional<ReplaceMovePathResult> moved;
    // A refused move answers inside the call on this thread, so `moved` can be read without
    // waiting.
    replace_move_path(ReplaceMovePathRequest{"/a", "/b"}, &refuse_new_work, [&](auto r) { moved = std::move(r); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(
        json::dump(json::write(*moved)),
        R"({"status":"failed","error":"Application is shutting down","cleanupRequiredPaths":[],"recoveryRequiredPaths":[]})");
    EXPECT_EQ(active_jobs(), m_active_before);
    EXPECT_FALSE(cancel_copy_job("never-registered"));
}

TEST_F(CopyJobTest, CancelsOfQueuedAndFinalizingJobs) {
    write_file(m_dir / "one", "abc");
    // Ten permits held: every job stays queued.
    auto held = hold_all_permits();
    ASSERT_EQ(held.size(), copy_job_permits);

    Recorder queued;
    auto id = start_copy_job(CopyJobRequest{(m_dir / "one").native(), (m_dir / "queued-copy").native(), false},
                             queued.channel(), nullptr);
    ASSERT_TRUE(id);
    // The "queued" update is sent inside start_copy_job, so it is there as soon as the call
    // returns. The permits are all held, so no other update can follow it.
    EXPECT_EQ(queued.lines(), std::vector<std::string>{"queued 0"});
    EXPECT_TRUE(cancel_copy_job(*id));
    // The "cancelled" update comes from a task on the runtime and not from cancel_copy_job, so it
    // has to be waited for.
    ASSERT_TRUE(queued.wait_final());
    EXPECT_EQ(queued.lines(), (std::vector<std::string>{"queued 0", "cancelled 0"}));
    EXPECT_FALSE(sfs::exists(m_dir / "queued-copy"));
    EXPECT_TRUE(leftovers(m_dir.path()).empty());
    held.clear();
    // The count must come back to ten: a wait that was withdrawn by the cancel may not keep a
    // permit that is handed out now.
    EXPECT_TRUE(eventually([&] { return copy_job_semaphore().available() == copy_job_permits; }));

    // Cancelling twice while copying answers true both times, one "cancelled".
    Recorder twice;
    std::atomic<int> answers{0};
    std::string twice_id;
    std::mutex id_mutex;
    // The job can reach its first step before start_copy_job has returned, so the hook takes
    // `id_mutex`, which the test holds until the id is stored. Both cancels are asked within the
    // "create" step: the first moves the state from Copying to CancelRequested, and the second
    // finds it there and answers true.
    set_step_hook([&](std::string_view step, std::string_view) {
        std::lock_guard lock(id_mutex);
        if (step == "create" && answers == 0) {
            answers += cancel_copy_job(twice_id) ? 1 : 0;
            answers += cancel_copy_job(twice_id) ? 1 : 0;
        }
        return 0;
    });
    {
        std::lock_guard lock(id_mutex);
        auto started = start_copy_job(CopyJobRequest{(m_dir / "one").native(), (m_dir / "twice").native(), false},
                                      twice.channel(), nullptr);
        ASSERT_TRUE(started);
        twice_id = *started;
    }
    ASSERT_TRUE(twice.wait_final());
    set_step_hook(nullptr);
    EXPECT_EQ(answers, 2);
    // The file was being made when the cancel came, so its three bytes are copied and counted
    // before the worker stops. The destination still does not appear.
    EXPECT_EQ(twice.lines(), (std::vector<std::string>{"queued 0", "copying 0", "copying 3", "cancelled 3"}));
    EXPECT_FALSE(sfs::exists(m_dir / "twice"));

    // A cancel while finalizing answers false and the job completes.
    Recorder late;
    std::atomic<int> late_answer{-1};
    std::string late_id;
    // At the "sync" step the job is in Finalizing, a state that cancel_copy_job does not change:
    // it answers false and the copy goes on to its end. The mutex again makes the hook wait for
    // the id.
    set_step_hook([&](std::string_view step, std::string_view) {
        if (step == "sync") {
            std::lock_guard lock(id_mutex);
            late_answer = cancel_copy_job(late_id) ? 1 : 0;
        }
        return 0;
    });
    {
        std::lock_guard lock(id_mutex);
        auto started = start_copy_job(CopyJobRequest{(m_dir / "one").native(), (m_dir / "late").native(), false},
                                      late.channel(), nullptr);
        ASSERT_TRUE(started);
        late_id = *started;
    }
    ASSERT_TRUE(late.wait_final());
    EXPECT_EQ(late_answer, 0);
    EXPECT_EQ(late.last()["status"], "completed");
    EXPECT_EQ(read_file(m_dir / "late"), "abc");
}

// Two cancels of one queued job racing each other and the job's own end:
// both answer true, one "cancelled" is sent, and the entry goes.
TEST_F(CopyJobTest, TwoCancelsOfAQueuedJobBothAnswerTrue) {
    write_file(m_dir / "one", "abc");
    auto held = hold_all_permits();
    ASSERT_EQ(held.size(), copy_job_permits);
    const auto registered_before = copy_jobs().size();
    // Which cancel comes first, and whether the job has ended by then, differs from round to
    // round, so the race is run many times over.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Recorder recorder;
        auto id = start_copy_job(CopyJobRequest{(m_dir / "one").native(), (m_dir / "never").native(), false},
                                 recorder.channel(), nullptr);
        ASSERT_TRUE(id);
        std::atomic<bool> go{false};
        std::atomic<int> answers{0};
        // Both threads spin on `go`, so that their calls start as close together as the scheduler
        // allows.
        auto cancel = [&] {
            while (!go) std::this_thread::yield();
            answers += cancel_copy_job(*id) ? 1 : 0;
        };
        std::thread other(cancel);
        go = true;
        cancel();
        other.join();
        // And once more after the job has surely ended.
        ASSERT_TRUE(recorder.wait_final());
        // With the entry gone the next cancel takes the other way through cancel_copy_job: no
        // control is found, and the remembered ids give the answer true.
        ASSERT_TRUE(eventually([&] { return copy_jobs().size() == registered_before; }));
        EXPECT_TRUE(cancel_copy_job(*id));
        EXPECT_EQ(answers, 2);
        EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"queued 0", "cancelled 0"}));
    }
    held.clear();
    EXPECT_FALSE(sfs::exists(m_dir / "never"));
    // A job that ended otherwise is not cancellable afterwards.
    Recorder done;
    auto id = start_copy_job(CopyJobRequest{(m_dir / "one").native(), (m_dir / "done").native(), false}, done.channel(),
                             nullptr);
    ASSERT_TRUE(id);
    ASSERT_TRUE(done.wait_final());
    // This job ended without a cancel, so remove() did not keep its id, and a cancel after the
    // entry has gone answers false.
    ASSERT_TRUE(eventually([&] { return copy_jobs().size() == registered_before; }));
    EXPECT_FALSE(cancel_copy_job(*id));
}

// A job still queued when its runtime shuts down ends "failed" and leaves
// the registry and ACTIVE_JOBS as they were.
TEST_F(CopyJobTest, AQueuedJobEndsWhenTheRuntimeShutsDown) {
    write_file(m_dir / "one", "abc");
    auto held = hold_all_permits();
    ASSERT_EQ(held.size(), copy_job_permits);
    const auto registered_before = copy_jobs().size();
    Recorder recorder;
    {
        // A runtime of the test's own can be shut down without stopping the one that the other
        // tests use. The job is started on one of its threads because QueuedCopyJob binds to
        // Runtime::current() when it is made, and that decides whose shutdown ends it.
        runtime::Runtime private_runtime(runtime::RuntimeOptions{.name = "bc-cj"});
        auto started = private_runtime.spawn_blocking([&] {
            return start_copy_job(CopyJobRequest{(m_dir / "one").native(), (m_dir / "never").native(), false},
                                  recorder.channel(), nullptr);
        });
        auto id = started.wait();
        ASSERT_TRUE(id && *id);
        EXPECT_EQ(copy_jobs().size(), registered_before + 1);
        // One waiter on the semaphore: the job asked for its permit and got none, which is the
        // state that the shutdown has to end.
        EXPECT_EQ(copy_job_semaphore().waiting(), 1u);
        private_runtime.shutdown();
    }
    // Read without polling. The shutdown hook sends "failed", withdraws the wait, removes the
    // entry and lowers the count, and this has to be complete by the time the runtime is gone.
    EXPECT_EQ(copy_jobs().size(), registered_before);
    EXPECT_EQ(active_jobs(), m_active_before);
    EXPECT_EQ(copy_job_semaphore().waiting(), 0u);
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                    "queued 0", "failed 0 copy queue is unavailable: Application is shutting down"}));
    held.clear();
    EXPECT_FALSE(sfs::exists(m_dir / "never"));
}

TEST_F(CopyJobTest, AThousandQueuedJobsRunTenAtATimeInOrder) {
    write_file(m_dir / "one", "x");
    // Each job opens its source and fails where its file would be made: the
    // queue is under test here, not the flush.
    journal::configure(std::nullopt);
    std::vector<runtime::SemaphorePermit> held;
    while (auto permit = copy_job_semaphore().try_acquire()) held.push_back(std::move(*permit));
    constexpr int jobs = 1000;
    std::mutex mutex;
    std::vector<int> started_order;
    std::atomic<int> running{0};
    // The highest number of jobs seen between "copying" and their final update at one time.
    std::atomic<int> most{0};
    std::atomic<int> finals{0};
    std::vector<std::unique_ptr<std::atomic<int>>> final_counts;
    for (int i = 0; i < jobs; ++i) final_counts.push_back(std::make_unique<std::atomic<int>>(0));
    for (int i = 0; i < jobs; ++i) {
        // The folder "out" does not exist, so a job fails before a file is copied and sends one
        // "copying" and one "failed". That is why `running` can go up with the first and down with
        // the second.
        auto channel = [&, i](const Json& update) {
            const auto status = update["status"].get<std::string>();
            if (status == "copying") {
                const int now = ++running;
                // Raises `most` to `now` without a lock. A failed exchange loads the stored value
                // into `seen`, and the loop ends once another thread has stored one at least as
                // large.
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {}
                std::lock_guard lock(mutex);
                started_order.push_back(i);
            }
            if (is_final(update)) {
                EXPECT_EQ(update["status"], "failed");
                --running;
                ++*final_counts[i];
                ++finals;
            }
            return true;
        };
        ASSERT_TRUE(start_copy_job(CopyJobRequest{(m_dir / "one").native(),
                                                  (m_dir / "out" / std::to_string(i)).native(), false},
                                   channel, nullptr));
    }
    // The count is exact without polling: the recovery gate is open, so when_done asks for the
    // permit inside start_copy_job, and with the ten permits held each job is still waiting.
    EXPECT_EQ(copy_job_semaphore().waiting(), static_cast<std::size_t>(jobs));
    // Queued jobs hold no thread.
    EXPECT_LE(runtime::Runtime::global().blocking_stats().threads, 20u);
    EXPECT_LE(runtime::Runtime::global().worker_stats().threads, 20u);

    // One permit: the jobs take their turns one after the other, in the
    // order they asked.
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return finals >= 100; }));
    {
        std::lock_guard lock(mutex);
        // With a single permit a job starts after the one before has given it back, so the first
        // hundred "copying" updates have to come in the order of the calls. The list is read under
        // the mutex, since later jobs go on adding to it.
        for (int rank = 0; rank < 100; ++rank) ASSERT_EQ(started_order[rank], rank);
    }
    // Ten permits: never more than ten at once.
    held.clear();
    ASSERT_TRUE(eventually([&] { return finals == jobs; }));
    EXPECT_LE(most, static_cast<int>(copy_job_permits));
    std::lock_guard lock(mutex);
    EXPECT_EQ(started_order.size(), static_cast<std::size_t>(jobs));
    // One final update for each job, so none was dropped and none ended twice.
    for (const auto& count : final_counts) EXPECT_EQ(*count, 1);
}

// ---- the worker's checks, walk and publishing -------------------------------

TEST_F(CopyJobTest, ChecksAndWalkFailuresWithTheirTexts) {
    const auto& d = m_dir.path();
    sfs::create_directories(d / "a" / "b");
    write_file(d / "a" / "b" / "f", "data");
    write_file(d / "file", "data");
    sfs::create_directory_symlink(d / "a", d / "link-to-a");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
    // A std::string can hold the NUL byte, while a C path would end before it and name the entry
    // "x". The worker has to refuse the path with an error that shows the whole of it.
    const std::string nul_source = (d / "x").native() + std::string(1, '\0') + "y";
    struct Case {
        std::string name;
        std::string source;
        std::string destination;
        std::string error;  // empty: completes
    };
    // The sibling case sets "b" against "bc": a plain comparison of text prefixes would take the
    // destination for a path inside the source. The link case is the reverse, as its written path
    // does not begin with the source's and the containment shows after the link is resolved.
    const std::vector<Case> cases = {
        {"equal", (d / "a").native(), (d / "a").native() + "//./",
         "source and destination paths are equal: " + q(d / "a")},
        {"inside", (d / "a").native(), (d / "a" / "c").native(),
         fmt::format("destination {} cannot be inside source {}", q(d / "a" / "c"), q(d / "a"))},
        {"sibling with a longer name", (d / "a" / "b").native(), (d / "a" / "bc").native(), ""},
        {"through a link into the source", (d / "a").native(), (d / "link-to-a" / "inner").native(),
         fmt::format("destination {} resolves inside source {}", q(d / "link-to-a" / "inner"), q(d / "a"))},
        {"fifo", (d / "fifo").native(), (d / "fifo-copy").native(),
         fmt::format("failed to inspect source entry {}: unsupported source type: {}", q(d / "fifo"), q(d / "fifo"))},
        {"missing source", (d / "missing").native(), (d / "m-copy").native(),
         fmt::format("failed to inspect source {}: {}", q(d / "missing"), os_text(ENOENT))},
        {"NUL in the source", nul_source, (d / "n-copy").native(),
         fmt::format("failed to inspect source {}: path contains a NUL byte: {}", quoted_path(nul_source),
                     quoted_path(nul_source))},
        {"folder to a missing parent", (d / "a").native(), (d / "nowhere" / "a").native(),
         fmt::format("failed to resolve destination {}: {}", q(d / "nowhere" / "a"), os_text(ENOENT))},
        {"relative", "a", (d / "r").native(), "copy paths must be absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = snapshot(d);
        DirectCopy copy(c.source, c.destination);
        EXPECT_EQ(copy.error(), c.error);
        // The worker returns the same text that it puts in its final update, and nothing when the
        // copy completes, which value_or turns into the empty string of the table.
        EXPECT_EQ(copy.failure.value_or(""), c.error);
        EXPECT_TRUE(copy.cleanup().empty());
        if (!c.error.empty()) {
            // A copy that is refused leaves the folder as it was: the same names, modes, bytes and
            // link texts.
            EXPECT_EQ(snapshot(d), before);
        }
    }
    EXPECT_EQ(read_file(d / "a" / "bc" / "f"), "data");

    // A file to a missing parent fails where the file is made.
    DirectCopy missing_parent(d / "file", d / "nowhere" / "file");
    // The error names the staging path and not the destination asked for, because the bytes are
    // written there first and renamed afterwards.
    EXPECT_EQ(missing_parent.error(), fmt::format("failed to copy file {} to {}: {}", q(d / "file"),
                                                  q(missing_parent.staging(d / "nowhere")), os_text(ENOENT)));
}

TEST_F(CopyJobTest, CopiesWhatTheSourceHoldsAsItIs) {
    const auto& d = m_dir.path();
    const auto src = d / "src";
    sfs::create_directories(src / "empty");
    sfs::create_directories(src / "deep" / "er");
    write_file(src / "plain", "hello", 0640);
    write_file(src / "setuid", "#!/bin/sh\n", 06755);
    ::chmod((src / "setuid").c_str(), 06755);
    write_file(src / "deep" / "er" / "leaf", std::string(70000, 'z'));
    // Links are copied as their text, so neither the relative one nor the one without a target has
    // to resolve.
    sfs::create_symlink("../plain", src / "deep" / "relative-link");
    sfs::create_symlink("/nonexistent/target", src / "dangling");
    // The byte 0xE9 followed by a hyphen is not valid UTF-8, so this name of 205 bytes has to pass
    // through as plain bytes. The next one has 255 bytes, the most that a name may have on the
    // usual Linux file systems.
    const std::string odd_name = std::string("caf\xe9-") + std::string(200, 'n');
    write_file(src / odd_name, "latin1");
    write_file(src / std::string(255, 'L'), "long name");
    // A sparse file keeps its hole.
    {
        const int fd = ::open((src / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Three bytes at an offset of 8 MiB leave the space before them unallocated where the file
        // system knows holes.
        ASSERT_EQ(::pwrite(fd, "end", 3, 8 << 20), 3);
        ::close(fd);
    }
    // Some file systems refuse user attributes. The check on the copy is made when this call
    // worked, and left out otherwise.
    const bool has_xattr = ::setxattr((src / "plain").c_str(), "user.note", "kept", 4, 0) == 0;
    // The first entry is the access time, the second the modification time. The 7 nanoseconds
    // would be lost by a copy that keeps whole seconds, so they are compared further down.
    struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src / "plain").c_str(), times, 0), 0);

    DirectCopy copy(src, d / "dst");
    ASSERT_EQ(copy.error(), "");
    EXPECT_EQ(copy.last["status"], "completed");
    auto expected = snapshot(src);
    auto copied = snapshot(d / "dst");
    // Setuid and setgid are not carried over.
    expected["setuid"] = "f 755 #!/bin/sh\n";
    EXPECT_EQ(copied, expected);
    struct stat st {};
    ASSERT_EQ(::stat((d / "dst" / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
    ASSERT_EQ(::stat((d / "dst" / "sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (8 << 20) + 3);
    // st_blocks counts units of 512 bytes, so this says that less than 1 MiB is allocated for a
    // file whose size is 8 MiB and 3 bytes.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    ASSERT_EQ(::stat((d / "dst" / "empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // fresh bits: 0777 less the umask
    if (has_xattr) {
        char value[16] = {};
        EXPECT_EQ(::getxattr((d / "dst" / "plain").c_str(), "user.note", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_TRUE(leftovers(d).empty());
}

TEST_F(CopyJobTest, ATreeDeeperThanPathMaxCopiesCompletely) {
    const auto& d = m_dir.path();
    const std::string name(200, 'd');
    // Built by descriptor: the full paths pass PATH_MAX.
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
    int at = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    // 25 levels of 200 bytes and a slash make 5,025 bytes, past the 4,096 of PATH_MAX on Linux.
    constexpr int levels = 25;
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
        // The next level is opened relative to the one before, whose descriptor is then closed, so
        // no call here is given a path longer than a single name.
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    const int leaf = ::openat(at, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(leaf, "bottom", 6), 6);
    ::close(leaf);
    ::close(at);

    DirectCopy copy(d / "deep", d / "deep-copy");
    ASSERT_EQ(copy.error(), "");
    EXPECT_EQ(copy.last["copiedBytes"], 6);
    int walk = ::open((d / "deep-copy").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The copy is walked in the same way. A level that is missing leaves `walk` at -1, which ends
    // the loop and fails the assertion after it.
    for (int i = 0; i < levels && walk >= 0; ++i) {
        const int next = ::openat(walk, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(walk);
        walk = next;
    }
    ASSERT_GE(walk, 0);
    const int copied = ::openat(walk, "leaf", O_RDONLY | O_CLOEXEC);
    ::close(walk);
    ASSERT_GE(copied, 0);
    char buffer[8] = {};
    EXPECT_EQ(::read(copied, buffer, sizeof buffer), 6);
    ::close(copied);
    EXPECT_STREQ(buffer, "bottom");
    // The job-owned removal goes as deep.
    EXPECT_TRUE(remove_job_owned_path((d / "deep-copy").native()));
    // This path is short, so an ordinary call can tell whether the top of the tree is gone; the
    // levels below it have to be gone for that.
    EXPECT_FALSE(sfs::exists(d / "deep-copy"));
}

TEST_F(CopyJobTest, PublishingOverAnExistingDestination) {
    const auto& d = m_dir.path();
    write_file(d / "new", "new bytes");
    sfs::create_directories(d / "tree" / "sub");
    write_file(d / "tree" / "sub" / "f", "tree file");
    struct Case {
        std::string name;
        std::string source;
        bool replace;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"file, no replace", "new", false, "copy destination already exists: " + q(d / "dest")},
        {"file over file", "new", true, ""},
        {"tree over file", "tree", true, ""},
        {"tree over tree", "tree", true, ""},
        {"file over tree", "new", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases build on each other. The first leaves its "old" file in place for the second
        // to replace, and from then on each case replaces what the one before has published: a
        // tree over a file, a tree over a tree, a file over a tree.
        if (!sfs::exists(d / "dest")) write_file(d / "dest", "old");
        const auto before = snapshot(d / "dest");
        // A left-over staging entry of this id is removed first.
        DirectCopy copy(d / c.source, d / "dest", c.replace);
        EXPECT_EQ(copy.error(), c.error);
        EXPECT_TRUE(copy.cleanup().empty());
        // After a replacement the destination equals the source, with no entry of the old one
        // mixed in. After a refusal it equals what stood there before.
        EXPECT_EQ(snapshot(d / "dest"), c.error.empty() ? snapshot(d / c.source) : before);
        EXPECT_TRUE(leftovers(d).empty());
    }
}

TEST_F(CopyJobTest, ADestinationMadeBeforeThePublishIsNeverReplaced) {
    const auto& d = m_dir.path();
    write_file(d / "src", "mine");
    // Makes the destination at the very step that publishes it, after the worker had found the
    // name free. The copy must then fail with the other file intact, so the publishing itself has
    // to refuse an existing name.
    set_step_hook([&](std::string_view step, std::string_view path) {
        if (step == "rename" && path == (d / "dest").native()) write_file(d / "dest", "theirs");
        return 0;
    });
    DirectCopy copy(d / "src", d / "dest");
    EXPECT_EQ(copy.error(), "copy destination already exists: " + q(d / "dest"));
    EXPECT_EQ(read_file(d / "dest"), "theirs");
    EXPECT_TRUE(leftovers(d).empty());
}

TEST_F(CopyJobTest, RemovalsThatFailAreListed) {
    const auto& d = m_dir.path();
    write_file(d / "src", "mine");
    std::string failing;
    // An errno returned from the hook makes the step fail with it. `failing` is captured by
    // reference, so the same hook serves both copies below; it is set before the first one, as an
    // empty text would be found in each path.
    set_step_hook([&](std::string_view step, std::string_view path) {
        return (step == "unlink" || step == "rmdir") && path.find(failing) != std::string_view::npos ? EPERM : 0;
    });
    // The replaced destination's backup cannot be removed.
    failing = ".backup";
    write_file(d / "dest", "old");
    DirectCopy replaced(d / "src", d / "dest", true);
    EXPECT_EQ(replaced.error(), "");
    const std::string backup = (d / temporary::copy_backup_name(replaced.id)).native();
    // The copy counts as completed although its backup stayed behind. The backup still holds the
    // old bytes, and its path is handed to the caller as one to clean up.
    EXPECT_EQ(replaced.cleanup(), std::vector<std::string>{backup});
    EXPECT_EQ(read_file(backup), "old");
    EXPECT_EQ(read_file(d / "dest"), "mine");
    sfs::remove(backup);

    // A failed copy whose staging cannot be removed lists it.
    failing = ".partial";
    DirectCopy refused(d / "src", d / "dest", false);
    EXPECT_EQ(refused.error(), "copy destination already exists: " + q(d / "dest"));
    // The error is still the reason why the copy failed, and not the failed removal. That one
    // shows in the list of paths alone.
    EXPECT_EQ(refused.cleanup(), std::vector<std::string>{refused.staging(d).native()});
    sfs::remove(refused.staging(d));
    set_step_hook(nullptr);
}

TEST_F(CopyJobTest, NamesThatAreNotUtf8) {
    const auto& d = m_dir.path();
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so a name that was converted on its
    // way through the job would not be found again. The name is used for the folder as well as for
    // the file in it.
    const std::string odd = std::string("\xff\xfe-name");
    sfs::create_directory(d / odd);
    write_file(d / odd / odd, "bytes");
    DirectCopy copy(d / odd, d / (odd + "-copy"));
    EXPECT_EQ(copy.error(), "");
    EXPECT_EQ(read_file(d / (odd + "-copy") / odd), "bytes");
    DirectCopy again(d / odd, d / (odd + "-copy"));
    EXPECT_EQ(again.error(), "copy destination already exists: " + q(d / (odd + "-copy")));
    // Two forms for people to read. The quoted path escapes the odd bytes and stays exact, while
    // lossy_text puts the replacement character, three bytes long, in the place of each.
    EXPECT_NE(again.error().find("\\xFF\\xFE-name-copy"), std::string::npos);
    EXPECT_EQ(platform::os::fs::lossy_text(odd), "\xEF\xBF\xBD\xEF\xBF\xBD-name");
}

TEST_F(CopyJobTest, ASourceEntryRemovedDuringTheWalk) {
    const auto& d = m_dir.path();
    sfs::create_directories(d / "src");
    write_file(d / "src" / "a", "a");
    write_file(d / "src" / "b", "b");
    // Which of the two the walk takes first depends on the listing.
    CopyJobControl control;
    ASSERT_TRUE(control.compare_exchange(JobState::Queued, JobState::Copying));
    Recorder recorder;
    std::vector<std::string> created;
    // The first file created tells the hook which of the two is being copied, and it deletes the
    // other from the source. The walk has that name from its listing already and then finds no
    // entry behind it.
    set_step_hook([&](std::string_view step, std::string_view path) {
        if (step == "create") {
            created.emplace_back(sfs::path(path).filename().native());
            if (created.size() == 1) sfs::remove(d / "src" / (created[0] == "a" ? "b" : "a"));
        }
        return 0;
    });
    const std::string id = uuid::new_v4();
    (void)run_copy_job(id, CopyJobRequest{(d / "src").native(), (d / "dst").native(), false}, control,
                       recorder.channel());
    // No second file was begun: the walk stopped at the missing entry before making anything for
    // it.
    ASSERT_EQ(created.size(), 1u);
    const auto gone = d / "src" / (created[0] == "a" ? "b" : "a");
    EXPECT_EQ(recorder.last()["error"], fmt::format("failed to inspect source entry {}: {}", q(gone), os_text(ENOENT)));
    // The byte of the first file stays counted in the failed update, although the staging that
    // held it has been removed.
    EXPECT_EQ(recorder.last()["copiedBytes"], 1);
    EXPECT_FALSE(sfs::exists(d / "dst"));
    EXPECT_TRUE(leftovers(d).empty());
}

// In a private mount namespace: a 1 MiB memory file system as the
// destination's folder.
TEST(DISABLED_CopyJobFullDiskHelper, FillsTheDisk) {
    const char* root_text = std::getenv("BC_COPY_FULL_DISK_ROOT");
    // The parent test passes the folder in the environment, so the helper fails here when it is
    // run by itself.
    ASSERT_NE(root_text, nullptr);
    const sfs::path root(root_text);
    // The mounts of this process are made private before the small file system is mounted, so that
    // the mount is not seen outside and goes away with the process. Where that is not permitted
    // the helper notes the reason in "skipped" and ends normally, and the parent skips its test.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (root / "small").c_str(), "tmpfs", 0, "size=1m") != 0) {
        std::ofstream(root / "skipped") << os_text(errno);
        return;
    }
    write_file(root / "small" / "keep", "keep");
    DirectCopy copy(root / "big", root / "small" / "big");
    // The parent cannot see into this mount, so the findings are written to the folder above it:
    // the error, whether staging entries are left, the content of the file beside the destination,
    // and whether the destination exists.
    std::ofstream(root / "result") << copy.error() << "\n"
                                   << (leftovers(root / "small").empty() ? "clean" : "left") << "\n"
                                   << read_file(root / "small" / "keep") << "\n"
                                   << (sfs::exists(root / "small" / "big") ? "present" : "absent");
    std::ofstream(root / "id") << copy.id;
}

TEST_F(CopyJobTest, AFullDiskFailsTheCopyAndRemovesItsStaging) {
    const auto& d = m_dir.path();
    sfs::create_directory(d / "small");
    // 2 MiB, twice the size of the file system that the helper mounts at "small".
    write_file(d / "big", std::string(2 << 20, 'b'));
    const pid_t child =
        spawn_self("DISABLED_CopyJobFullDiskHelper.FillsTheDisk", "BC_COPY_FULL_DISK_ROOT=" + d.native());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A failed assertion in the helper gives it an exit status other than 0, so it fails this test
    // too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (sfs::exists(d / "skipped")) GTEST_SKIP() << "no private mount here: " << read_file(d / "skipped");
    // The child chose the job id, and the staging path in the expected error is built from it.
    const std::string id = read_file(d / "id");
    const auto staging = d / "small" / temporary::copy_staging_name(id);
    EXPECT_EQ(read_file(d / "result"),
              fmt::format("failed to copy file {} to {}: No space left on device (os error 28)\nclean\nkeep\nabsent",
                          q(d / "big"), q(staging)));
}

// As the unprivileged user: root never sees EACCES, and CI runs as root.
// Each case writes "name: error | what is left" to the results file.
TEST(DISABLED_CopyJobUnprivilegedHelper, RunsAsNobody) {
    const char* root_text = std::getenv("BC_COPY_UNPRIVILEGED_ROOT");
    ASSERT_NE(root_text, nullptr);
    const sfs::path root(root_text);
    // The order matters: the extra groups go first, then the group ids, then the user ids. Once
    // the process has given up root the other two calls would be refused. The real, effective and
    // saved ids are all set, so there is no way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
        std::ofstream(root / "skipped") << os_text(errno);
        return;
    }
    journal::configure(root / "jobs");
    // A copy writes two lines, its result and its staging path, and the move writes one. Four
    // copies and the move make the nine lines that the parent counts.
    std::ofstream results(root / "results");
    auto state = [](const sfs::path& folder, const sfs::path& destination) {
        // The status of the entry itself is asked, so a link at the destination would count as
        // present even without a target.
        return fmt::format("{} {}", sfs::exists(sfs::symlink_status(destination)) ? "present" : "absent",
                           leftovers(folder).empty() ? "clean" : "left");
    };
    {
        // Asks for the unreadable file directly, so the staging entry would be the file itself; in
        // the next case it is a folder that holds one.
        DirectCopy copy(root / "src" / "secret", root / "out-file");
        results << "unreadable file: " << copy.error() << " | " << state(root, root / "out-file") << "\n";
        results << "staging " << copy.staging(root).native() << "\n";
    }
    {
        DirectCopy copy(root / "src", root / "out-tree");
        results << "tree with an unreadable file: " << copy.error() << " | " << state(root, root / "out-tree") << "\n";
        results << "staging " << copy.staging(root).native() << "\n";
    }
    {
        DirectCopy copy(root / "closed", root / "out-closed");
        results << "unreadable folder: " << copy.error() << " | " << state(root, root / "out-closed") << "\n";
        results << "staging " << copy.staging(root).native() << "\n";
    }
    {
        DirectCopy copy(root / "mine", root / "ro" / "copy");
        results << "read-only destination: " << copy.error() << " | " << state(root / "ro", root / "ro" / "copy")
                << "\n";
        results << "staging " << copy.staging(root / "ro").native() << "\n";
    }
    {
        const auto result =
            run_replace_move_path(uuid::new_v4(),
                                  ReplaceMovePathRequest{(root / "mine").native(), (root / "ro" / "old").native()});
        // The two digits at the end count the cleanup paths and the recovery paths, so "00" means
        // that both lists are empty.
        results << "move into a read-only folder: " << result.error.value_or("") << " | "
                << state(root / "ro", root / "mine") << " " << read_file(root / "ro" / "old") << " "
                << result.cleanup_required_paths.size() << result.recovery_required_paths.size() << "\n";
    }
}

TEST_F(CopyJobTest, PermissionDeniedAndAReadOnlyDestinationAsAnUnprivilegedUser) {
    const auto root = m_dir / "unprivileged";
    sfs::create_directories(root / "src");
    sfs::create_directories(root / "closed" / "inner");
    sfs::create_directories(root / "ro");
    write_file(root / "src" / "ok", "ok");
    // Mode 0000 stops the unprivileged helper, while root would read the file all the same.
    write_file(root / "src" / "secret", "secret", 0000);
    write_file(root / "closed" / "inner" / "f", "f");
    write_file(root / "ro" / "old", "old");
    // Readable by everyone, so the cases with the read-only folder fail at the destination and not
    // at the source.
    write_file(root / "mine", "mine", 0644);
    ::chmod(m_dir.path().c_str(), 0755);
    ::chmod(root.c_str(), 0777);
    ::chmod((root / "closed").c_str(), 0700);
    ::chmod((root / "ro").c_str(), 0555);
    const pid_t child =
        spawn_self("DISABLED_CopyJobUnprivilegedHelper.RunsAsNobody", "BC_COPY_UNPRIVILEGED_ROOT=" + root.native());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without the right to change the user, the helper writes its reason here and the nine lines
    // do not exist.
    if (sfs::exists(root / "skipped"))
        GTEST_SKIP() << "cannot drop to an unprivileged user: " << read_file(root / "skipped");
    std::vector<std::string> lines;
    std::istringstream in(read_file(root / "results"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u) << read_file(root / "results");
    auto staging = [&](std::size_t i) { return sfs::path(lines[i].substr(std::string_view("staging ").size())); };
    const std::string denied = os_text(EACCES);
    EXPECT_EQ(lines[0], fmt::format("unreadable file: failed to copy file {} to {}: {} | absent clean",
                                    q(root / "src" / "secret"), q(staging(1)), denied));
    EXPECT_EQ(lines[2], fmt::format("tree with an unreadable file: failed to copy file {} to {}: {} | absent clean",
                                    q(root / "src" / "secret"), q(staging(3) / "secret"), denied));
    EXPECT_EQ(lines[4], fmt::format("unreadable folder: failed to read directory {}: {} | absent clean",
                                    q(root / "closed"), denied));
    EXPECT_EQ(lines[6], fmt::format("read-only destination: failed to copy file {} to {}: {} | absent clean",
                                    q(root / "mine"), q(staging(7)), denied));
    // The move fails while it sets the old destination aside in a folder that may not be written,
    // before the source is touched. "present" stands for the source here, and "old" is what the
    // destination still holds.
    EXPECT_EQ(
        lines[8],
        fmt::format("move into a read-only folder: failed to preserve move destination: {} | present clean old 00",
                    denied));
    EXPECT_EQ(read_file(root / "mine"), "mine");
    ::chmod((root / "ro").c_str(), 0755);
}

// ---- the move ----------------------------------------------------------------

TEST_F(CopyJobTest, MovesOverAnExistingDestination) {
    const auto& d = m_dir.path();
    struct Case {
        std::string name;
        std::string source;
        std::string destination;
        std::string error;
    };
    // A move replaces an entry that is already there, so a missing destination is an error and not
    // a plain rename. A dot at the end does not hide that two paths are equal.
    const std::vector<Case> cases = {
        {"relative", "src", (d / "dest").native(), "move paths must be absolute"},
        {"equal", (d / "src").native(), (d / "src/.").native(), "source and destination paths are equal"},
        {"missing source", (d / "missing").native(), (d / "dest").native(),
         "move source is unavailable: " + os_text(ENOENT)},
        {"missing destination", (d / "src").native(), (d / "absent").native(),
         "move destination is unavailable: " + os_text(ENOENT)},
        {"NUL in the source", (d / "s").native() + std::string(1, '\0'), (d / "dest").native(),
         "move source is unavailable: path contains a NUL byte: " +
             quoted_path((d / "s").native() + std::string(1, '\0'))},
        {"a file", (d / "src").native(), (d / "dest").native(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written afresh for each case, so a case does not depend on what the one
        // before has left.
        write_file(d / "src", "moved");
        write_file(d / "dest", "old");
        const auto result = run_replace_move_path(uuid::new_v4(), ReplaceMovePathRequest{c.source, c.destination});
        EXPECT_EQ(result.error.value_or(""), c.error);
        EXPECT_EQ(result.status, c.error.empty() ? ReplaceMovePathStatus::Completed : ReplaceMovePathStatus::Failed);
        EXPECT_TRUE(result.cleanup_required_paths.empty());
        EXPECT_TRUE(result.recovery_required_paths.empty());
        EXPECT_EQ(read_file(d / "dest"), c.error.empty() ? "moved" : "old");
        EXPECT_TRUE(leftovers(d).empty());
    }

    // A restore that fails leaves the destination under the listed backup.
    write_file(d / "src", "moved");
    write_file(d / "dest", "old");
    int renames = 0;
    // Three renames are asked for: the destination goes aside, the source moves in, and the
    // destination comes back. The count lets the first pass and fails the rest, so the source
    // stays where it was and the old entry is stuck under its backup name.
    set_step_hook([&](std::string_view step, std::string_view) {
        if (step != "rename") return 0;
        return ++renames >= 2 ? EACCES : 0;
    });
    const std::string id = uuid::new_v4();
    const auto stuck = run_replace_move_path(id, ReplaceMovePathRequest{(d / "src").native(), (d / "dest").native()});
    set_step_hook(nullptr);
    EXPECT_EQ(stuck.error.value_or(""), fmt::format("failed to move source: {}; failed to restore destination: {}",
                                                    os_text(EACCES), os_text(EACCES)));
    // The path is listed for recovery and not for cleanup, because what lies there is the user's
    // own old file and the sole copy of it.
    EXPECT_EQ(stuck.recovery_required_paths, std::vector<std::string>{temporary::move_backup_path(d.native(), id)});
    EXPECT_EQ(read_file(temporary::move_backup_path(d.native(), id)), "old");
    EXPECT_EQ(read_file(d / "src"), "moved");
}

// Replacing a folder above the source would remove the source and every
// entry beside it: copy and move refuse it before touching anything.
TEST_F(CopyJobTest, ADestinationAboveTheSourceIsRefused) {
    const auto& d = m_dir.path();
    const sfs::path top = d / "top";
    enum class Kind { Copy, Move };
    struct Case {
        std::string name;
        Kind kind;
        std::string source;
        std::string destination;
        std::string error;  // empty: completes
    };
    const auto contains = [](const sfs::path& dest, const sfs::path& source) {
        return fmt::format("destination {} contains source {}", q(dest), q(source));
    };
    // The six cases in the loop run for a copy and for a move, which have to refuse with the same
    // text. The cases after it are those where the two kinds differ or where the path is allowed.
    std::vector<Case> cases;
    for (const Kind kind : {Kind::Copy, Kind::Move}) {
        const std::string k = kind == Kind::Copy ? "copy: " : "move: ";
        cases.push_back({k + "the direct parent", kind, (top / "a" / "b").native(), (top / "a").native(),
                         contains(top / "a", top / "a" / "b")});
        cases.push_back({k + "the grandparent", kind, (top / "a" / "b" / "c").native(), (top / "a").native(),
                         contains(top / "a", top / "a" / "b" / "c")});
        cases.push_back({k + "a file's folder", kind, (top / "a" / "f").native(), (top / "a").native(),
                         contains(top / "a", top / "a" / "f")});
        cases.push_back({k + "the source written through a link to its parent", kind,
                         (top / "link-to-a" / "b").native(), (top / "a").native(),
                         contains(top / "a", top / "link-to-a" / "b")});
        cases.push_back({k + "the destination written through a link to its folder", kind, (top / "a" / "b").native(),
                         (top / "link-to-top" / "a").native(), contains(top / "link-to-top" / "a", top / "a" / "b")});
        // The path is taken as the caller wrote it, so the expected text is built from "a/" with
        // its slash too.
        cases.push_back({k + "a trailing separator", kind, (top / "a" / "b").native(), (top / "a").native() + "/",
                         contains(top / "a/", top / "a" / "b")});
    }
    cases.push_back({"copy: equal", Kind::Copy, (top / "a").native(), (top / "a").native() + "/.",
                     "source and destination paths are equal: " + q(top / "a")});
    cases.push_back({"copy: inside", Kind::Copy, (top / "a").native(), (top / "a" / "b").native(),
                     fmt::format("destination {} cannot be inside source {}", q(top / "a" / "b"), q(top / "a"))});
    cases.push_back({"move: equal", Kind::Move, (top / "a").native(), (top / "a").native() + "/.",
                     "source and destination paths are equal"});
    // The move has no check of its own text for this case: it gets as far as the rename, and the
    // kernel refuses to put a folder below itself with EINVAL. The comparison of the whole tree
    // further down shows that "b", set aside before, is back.
    cases.push_back({"move: inside", Kind::Move, (top / "a").native(), (top / "a" / "b").native(),
                     "failed to move source: " + os_text(EINVAL)});
    // A name that merely starts with the destination's is no folder above it.
    cases.push_back({"copy: a sibling whose name extends the destination's", Kind::Copy, (top / "a" / "bc").native(),
                     (top / "a" / "b").native(), ""});
    cases.push_back({"move: a sibling whose name extends the destination's", Kind::Move, (top / "a" / "bc").native(),
                     (top / "a" / "b").native(), ""});
    // A link at the destination is the entry replaced, not the folder it names.
    cases.push_back(
        {"copy: over a link to the parent", Kind::Copy, (top / "a" / "b").native(), (top / "link-to-a").native(), ""});
    cases.push_back(
        {"move: over a link to the parent", Kind::Move, (top / "a" / "b").native(), (top / "link-to-a").native(), ""});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because one that completes has replaced or moved a part of the
        // tree. `link-to-a` and `link-to-top` give a second way to write the same folders.
        sfs::remove_all(top);
        sfs::create_directories(top / "a" / "b" / "c");
        sfs::create_directories(top / "a" / "bc");
        write_file(top / "a" / "b" / "c" / "deep", "deep");
        write_file(top / "a" / "bc" / "g", "beside");
        write_file(top / "a" / "f", "sibling");
        sfs::create_directory_symlink(top / "a", top / "link-to-a");
        sfs::create_directory_symlink(top, top / "link-to-top");
        const auto before = snapshot(top);
        // Taken before the job, since a move leaves nothing at the source to compare the
        // destination with.
        const auto moved = snapshot(c.source);
        std::string error;
        if (c.kind == Kind::Copy) {
            DirectCopy copy(c.source, c.destination, true);
            error = copy.error();
            EXPECT_EQ(copy.failure.value_or(""), error);
            EXPECT_TRUE(copy.cleanup().empty());
        } else {
            const auto result = run_replace_move_path(uuid::new_v4(), ReplaceMovePathRequest{c.source, c.destination});
            error = result.error.value_or("");
            EXPECT_TRUE(result.cleanup_required_paths.empty());
            EXPECT_TRUE(result.recovery_required_paths.empty());
        }
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(leftovers(top).empty());
        EXPECT_TRUE(leftovers(top / "a").empty());
        if (c.error.empty()) {
            EXPECT_EQ(snapshot(c.destination), moved);
            // This file lies beside the replaced entry. In the link cases it lies in the folder
            // that the link named, and it survives because the link was replaced and not the
            // folder.
            EXPECT_EQ(read_file(top / "a" / "f"), "sibling");
        } else {
            EXPECT_EQ(snapshot(top), before);
        }
    }
}

// A journal left by a build that let a job replace a folder holding its own
// source: recovery puts that folder back instead of finishing the job.
TEST_F(CopyJobTest, RecoveryPutsBackAReplacedFolderThatHeldTheSource) {
    const auto& d = m_dir.path();
    const sfs::path top = d / "top";
    // Device and inode belong to the entry and not to its name, and they stay the same through a
    // rename in one file system. They make it possible to tell the old folder from the new entry
    // that has taken its path.
    const auto id_of = [](const sfs::path& p) {
        const auto st = platform::os::fs::status(p.native(), false);
        EXPECT_TRUE(st) << p;
        return st ? journal::EntryId{st->device, st->inode} : journal::EntryId{};
    };
    // Three states that a stopped job could leave after publishing: the old folder under the
    // copy's staging name, the old folder under the copy's backup name, or the old folder under
    // the move's backup name with the source moved out of it.
    enum class Left { CopyExchanged, CopyMovedAside, Moved };
    for (const Left left : {Left::CopyExchanged, Left::CopyMovedAside, Left::Moved}) {
        SCOPED_TRACE(static_cast<int>(left));
        sfs::remove_all(top);
        sfs::create_directories(top / "a" / "b");
        write_file(top / "a" / "b" / "inner", "inner");
        write_file(top / "a" / "f", "sibling");
        const auto before = snapshot(top);
        const std::string id = uuid::new_v4();
        journal::JobJournal record;
        record.job_id = id;
        record.phase = journal::Phase::Published;
        record.source = (top / "a" / "b").native();
        record.destination = (top / "a").native();
        // Read before the renames below, so the id goes on naming the old folder wherever it is
        // put.
        record.destination_id = id_of(top / "a");
        if (left == Left::Moved) {
            record.kind = journal::JobKind::Move;
            record.backup = temporary::move_backup_path(top.native(), id);
            record.source_id = id_of(top / "a" / "b");
            sfs::rename(top / "a", record.backup);
            // The source lay inside the destination, so after the first rename it is reached
            // through the backup.
            sfs::rename(sfs::path(record.backup) / "b", top / "a");
        } else {
            record.kind = journal::JobKind::Copy;
            record.staging = (top / temporary::copy_staging_name(id)).native();
            record.backup = (top / temporary::copy_backup_name(id)).native();
            // An exchange leaves the old folder under the staging name, and a move aside leaves it
            // under the backup name. The new folder made after it plays the published copy.
            sfs::rename(top / "a", left == Left::CopyExchanged ? record.staging : record.backup);
            sfs::create_directory(top / "a");
            write_file(top / "a" / "inner", "inner");
            // Read after the new folder was made, so this is the id of the copy at the destination
            // and not that of the old folder.
            record.staging_id = id_of(top / "a");
        }
        ASSERT_TRUE(journal::write(record));
        auto logger = std::make_shared<log::testing::CaptureLogger>();
        // The logger is exchanged for the time of the recovery alone, so the captured lines come
        // from recover_all and from nothing before or after it.
        log::testing::replace_logger(logger, log::Level::Warn);
        journal::recover_all(m_dir / "file-jobs");
        log::testing::replace_logger(nullptr, log::Level::Off);
        const std::string said =
            fmt::format("WARN bc::plugins::files::copy_job::journal [copy_job_recovery] job {}: ", id);
        std::vector<std::string> expected = {
            said + fmt::format("put back {}, which contains the source {}", q(top / "a"), q(top / "a" / "b"))};
        // In the copy cases the published copy is left over once the old folder is back, and it
        // has to be removed with a line of its own. In the move the entry at the destination was
        // the source itself, which returns into its folder, so there is nothing to remove.
        if (left != Left::Moved) expected.push_back(said + "removed copy " + quoted_path(record.staging));
        EXPECT_EQ(logger->take(), expected);
        EXPECT_EQ(snapshot(top), before);
        EXPECT_TRUE(leftovers(top).empty());
    }
}

TEST_F(CopyJobTest, AMoveAcrossFileSystemsRestoresTheDestination) {
    TempDir shm_parent;
    std::string pattern = "/dev/shm/bc-copy-XXXXXX";
    // mkdtemp fails where the folder /dev/shm is missing or may not be written, and the test is
    // then skipped.
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    const sfs::path shm(pattern);
    struct stat a {
    }, b{};
    ::stat(shm.c_str(), &a);
    ::stat(m_dir.path().c_str(), &b);
    // Equal device numbers mean one file system. A rename between the two folders would then
    // succeed, and there would be nothing to restore.
    if (a.st_dev == b.st_dev) {
        sfs::remove_all(shm);
        GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";
    }
    write_file(m_dir / "src", "moved");
    write_file(shm / "dest", "old");
    const auto result = run_replace_move_path(uuid::new_v4(), ReplaceMovePathRequest{(m_dir / "src").native(),
                                                                                     (shm / "dest").native()});
    // The source is moved after the destination was set aside, so the old bytes under "dest" below
    // show that the restore has run. Nothing is left to clean up or to recover.
    EXPECT_EQ(result.error.value_or(""), "failed to move source: Invalid cross-device link (os error 18)");
    EXPECT_TRUE(result.cleanup_required_paths.empty());
    EXPECT_TRUE(result.recovery_required_paths.empty());
    EXPECT_EQ(read_file(shm / "dest"), "old");
    EXPECT_TRUE(leftovers(shm).empty());
    sfs::remove_all(shm);
}

TEST_F(CopyJobTest, AJournalThatCannotBeWrittenFailsTheJobFirst) {
    // A plain file in the place of a folder gives ENOTDIR, for root as well, while a folder
    // without write permission would not stop root.
    write_file(m_dir / "blocker", "a file where the journal folder would be");
    journal::configure(m_dir / "blocker" / "file-jobs");
    write_file(m_dir / "src", "x");
    DirectCopy copy(m_dir / "src", m_dir / "dest");
    journal::configure(m_dir / "file-jobs");
    // The journal's file is named after the job id, so the path in the error can be stated here.
    // The write is refused before the worker makes an entry beside the destination.
    const auto path = m_dir / "blocker" / "file-jobs" / (copy.id + ".json");
    EXPECT_EQ(copy.error(), fmt::format("failed to write copy journal {}: {}", q(path), os_text(ENOTDIR)));
    EXPECT_FALSE(sfs::exists(m_dir / "dest"));
    EXPECT_TRUE(leftovers(m_dir.path()).empty());

    journal::JobJournal record;
    record.job_id = "id";
    // The length is given because of the NUL in the middle: '/', 's', 0xFF, NUL and 't' make five
    // bytes. Without it the string would end after three. The path has to come back byte for byte
    // from the encoded text.
    record.source = std::string("/s\xff\x00t", 5);
    record.destination = "/d";
    record.staging_id = journal::EntryId{1, 2};
    record.phase = journal::Phase::Replacing;
    auto back = journal::decode(journal::encode(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->source, record.source);
    EXPECT_EQ(back->staging_id, record.staging_id);
    EXPECT_EQ(back->phase, journal::Phase::Replacing);
    // This id was not set, and it has to come back as missing and not as a pair of zeros.
    EXPECT_FALSE(back->destination_id);
    EXPECT_FALSE(journal::decode(R"({"kind":"copy","jobId":"../x"})"));
}

// ---- path safety ---------------------------------------------------------------

// True when a regular file under `root` (links not followed) holds `bytes`.
bool holds_file_with(const sfs::path& root, std::string_view bytes) {
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(root, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file follows a link, so the second question is needed to leave out a link
        // that leads to a regular file.
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && read_file(it->path()) == bytes) return true;
    }
    return false;
}

TEST_F(CopyJobTest, ASourceFolderSwappedForALinkIsNeverReadThrough) {
    const auto& d = m_dir.path();
    sfs::create_directories(d / "src" / "inner");
    for (int i = 0; i < 20; ++i) write_file(d / "src" / "inner" / std::to_string(i), "ours");
    sfs::create_directories(d / "outside");
    for (int i = 0; i < 20; ++i) write_file(d / "outside" / std::to_string(i), "secret");
    const auto outside_before = snapshot(d / "outside");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // A turn of the loop moves the real folder aside, puts a link to the outside in its place
        // and then undoes both. `stop` is looked at between turns, so the real folder is back when
        // the thread ends. If the first rename fails, no link is made in that turn.
        while (!stop) {
            if (::rename((d / "src" / "inner").c_str(), (d / "src" / "inner-real").c_str()) != 0) continue;
            ::symlink((d / "outside").c_str(), (d / "src" / "inner").c_str());
            std::this_thread::yield();
            ::unlink((d / "src" / "inner").c_str());
            ::rename((d / "src" / "inner-real").c_str(), (d / "src" / "inner").c_str());
        }
    });
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const auto target = d / ("copy-" + std::to_string(round));
        DirectCopy copy(d / "src", target);
        // A copy that meets the swap may fail, and that is accepted. One that completes may not
        // hold a file with the content of the outside folder.
        if (copy.error().empty()) {
            EXPECT_FALSE(holds_file_with(target, "secret"));
        }
        EXPECT_TRUE(leftovers(d).empty());
    }
    stop = true;
    swapper.join();
    // The source side was attacked by links to this folder, and it has to come through unchanged.
    EXPECT_EQ(snapshot(d / "outside"), outside_before);
}

TEST_F(CopyJobTest, AStagingFolderSwappedForALinkIsNeverWrittenThrough) {
    const auto& d = m_dir.path();
    sfs::create_directories(d / "src" / "sub");
    for (int i = 0; i < 50; ++i) write_file(d / "src" / "sub" / std::to_string(i), "copied");
    sfs::create_directories(d / "outside");
    write_file(d / "outside" / "keep", "keep");
    const auto outside_before = snapshot(d / "outside");
    // The destinations get a folder of their own, so that the staging entries lie apart from the
    // source and from the outside folder.
    sfs::create_directory(d / "out");

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::string id = uuid::new_v4();
        // The test chooses the job id, so the path of the staging folder is known before the job
        // starts and the other thread can aim at it.
        const auto staging_sub = d / "out" / temporary::copy_staging_name(id) / "sub";
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            const auto aside = staging_sub.native() + "-aside";
            while (!stop) {
                // Fails without effect until the worker has made the folder. After that the link
                // takes its name while the worker is still writing files into it.
                if (::rename(staging_sub.c_str(), aside.c_str()) == 0) {
                    ::symlink((d / "outside").c_str(), staging_sub.c_str());
                }
                std::this_thread::yield();
            }
        });
        CopyJobControl control;
        ASSERT_TRUE(control.compare_exchange(JobState::Queued, JobState::Copying));
        Recorder recorder;
        (void)run_copy_job(id,
                           CopyJobRequest{(d / "src").native(), (d / "out" / std::to_string(round)).native(), false},
                           control, recorder.channel());
        stop = true;
        swapper.join();
        // How the job ended is not asked here. What counts is that nothing was written into the
        // outside folder, and that its file was neither changed nor removed.
        EXPECT_EQ(snapshot(d / "outside"), outside_before);
        std::error_code ignored;
        // The folder that was swapped aside can be left in the staging, so the rest is removed
        // here before the next round.
        sfs::remove_all(d / "out" / temporary::copy_staging_name(id), ignored);
    }
}

// ---- crash safety ----------------------------------------------------------------

// The scenarios of the kill loop: the sources and destinations they start
// from.
void make_tree(const sfs::path& root, int files, std::string_view tag) {
    sfs::create_directories(root / "empty");
    for (int i = 0; i < files; ++i) {
        // The files are spread over seven folders by their number, and the modes alternate. File 8
        // with the tag "new" is d1/f8 with mode 0644 and the text "new 8". Since the tag is part
        // of the text, a mixture of an old and a new tree shows in the snapshot.
        const auto folder = root / ("d" + std::to_string(i % 7));
        sfs::create_directories(folder);
        write_file(folder / ("f" + std::to_string(i)), fmt::format("{} {}", tag, i), i % 2 ? 0600 : 0644);
    }
    // The link's text is relative and leads to the first file. With the empty folder above it, the
    // tree holds each kind of entry that a copy has to bring over.
    sfs::create_symlink("d0/f0", root / "link");
}

// Source and destination are given as functions and not as entries on disk, so that the same
// scenario can be built afresh in as many roots as there are kills.
struct CrashScenario {
    std::string name;
    bool move;
    bool replace;
    std::function<void(const sfs::path&)> make_source;
    std::function<void(const sfs::path&)> make_destination;  // null: none
};

// The order is part of the contract. A helper process finds its scenario by the index, and the
// last entry is the big tree, which the test of single steps leaves out and the test of random
// kills picks.
std::vector<CrashScenario> crash_scenarios() {
    // The inner functions hold copies of the text and the numbers, as they are called after this
    // function has returned.
    auto file = [](std::string bytes) { return [bytes](const sfs::path& p) { write_file(p, bytes, 0640); }; };
    auto tree = [](int files, std::string tag) { return [=](const sfs::path& p) { make_tree(p, files, tag); }; };
    return {
        {"new file", false, false, file("new"), nullptr},
        {"new tree", false, false, tree(45, "new"), nullptr},
        {"file over file", false, true, file("new"), file("old")},
        // Small trees: every step of these is a kill point of its own.
        {"tree over tree", false, true, tree(8, "new"), tree(3, "old")},
        {"move file", true, false, file("new"), file("old")},
        {"move tree", true, false, tree(8, "new"), tree(3, "old")},
        {"big tree over tree", false, true, tree(2000, "new"), tree(5, "old")},
    };
}

// Journals of the kill loops live on a memory file system where there is
// one: their flushes would otherwise be most of the loop's time.
sfs::path crash_journal_folder(const sfs::path& root) {
    // Made once in a process; an empty path notes that /dev/shm cannot be used, and the journals
    // then go below the root. A helper is a process of its own and would make another folder here,
    // which is why the parent hands it the finished path.
    static const sfs::path base = [] {
        std::string pattern = "/dev/shm/bc-copy-journal-XXXXXX";
        return ::mkdtemp(pattern.data()) != nullptr ? sfs::path(pattern) : sfs::path();
    }();
    // A root named crash-3 gets the folder crash-3 below the base, so helpers that run side by
    // side do not read each other's journals.
    return base.empty() ? root / "file-jobs" : base / root.filename();
}

void reset_scenario(const CrashScenario& s, const sfs::path& root) {
    std::error_code ignored;
    // The journal folder can lie outside `root` and is then not emptied by this. It is expected to
    // be empty already, which check_after_crash tests at the end of each run.
    sfs::remove_all(root, ignored);
    sfs::create_directories(root);
    sfs::create_directories(crash_journal_folder(root));
    s.make_source(root / "src");
    if (s.make_destination) s.make_destination(root / "dest");
}

// The helper half: runs one job of a scenario and is killed at step k (0:
// never; the number of steps is then written to "steps").
TEST(DISABLED_CopyJobCrashHelper, RunsOneJob) {
    const char* job_text = std::getenv("BC_COPY_CRASH_HELPER");
    ASSERT_NE(job_text, nullptr);
    // Five fields separated by spaces, in the order in which spawn_crash_helper writes them. The
    // paths may therefore hold no space.
    std::istringstream in(job_text);
    std::size_t index = 0;
    long kill_at = 0;
    std::string root_text;
    std::string journal_text;
    std::string source_text;
    in >> index >> kill_at >> root_text >> journal_text >> source_text;
    const sfs::path root(root_text);
    const sfs::path source(source_text);
    // at() throws for an index outside the list, which ends the helper with a failure and not with
    // a wrong scenario.
    const auto scenario = crash_scenarios().at(index);
    journal::configure(sfs::path(journal_text));
    long steps = 0;
    std::string names;
    // Steps are counted from 1, so a `kill_at` of 0 matches none. SIGKILL cannot be caught: no
    // destructor and no cleanup runs, and what is on disk at that moment is what the recovery gets
    // to see.
    set_step_hook([&](std::string_view step, std::string_view) {
        if (++steps == kill_at) ::raise(SIGKILL);
        names += std::string(step) + "\n";
        return 0;
    });
    const std::string id = uuid::new_v4();
    if (scenario.move) {
        const auto result =
            run_replace_move_path(id, ReplaceMovePathRequest{source.native(), (root / "dest").native()});
        ASSERT_EQ(result.error.value_or(""), "");
    } else {
        CopyJobControl control;
        ASSERT_TRUE(control.compare_exchange(JobState::Queued, JobState::Copying));
        // With a null channel the updates are dropped by emit_copy_job_update before they are
        // built. The worker's return value is the sole sign of a failure here.
        ASSERT_EQ(run_copy_job(id, CopyJobRequest{source.native(), (root / "dest").native(), scenario.replace}, control,
                               nullptr)
                      .value_or(""),
                  "");
    }
    // Reached when the job was not killed. The parent reads one step name from each line, and
    // their number tells it how many kill points there are.
    std::ofstream(root / "steps") << names;
}

// Runs the helper; true when it was killed.
// Starts the helper on `root` (its source `source`, by default root/src).
pid_t spawn_crash_helper(std::size_t index, long kill_at, const sfs::path& root, const sfs::path& source = {}) {
    // Gives the source separately, so that several helpers with roots of their own can copy from
    // one shared tree.
    return spawn_self("DISABLED_CopyJobCrashHelper.RunsOneJob",
                      fmt::format("BC_COPY_CRASH_HELPER={} {} {} {} {}", index, kill_at, root.native(),
                                  crash_journal_folder(root).native(),
                                  (source.empty() ? root / "src" : source).native()));
}

// True when the helper was killed.
bool reap_crash_helper(pid_t child) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A signal other than SIGKILL means that the helper broke down by itself, which is a failure.
    // A helper that was not killed must have ended with status 0, so its own assertions count here
    // too.
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return false;
}

bool run_crash_helper(std::size_t index, long kill_at, const sfs::path& root) {
    return reap_crash_helper(spawn_crash_helper(index, kill_at, root));
}

// Helpers run side by side, each in a root of its own: most of their time
// is spent waiting for the disk.
constexpr std::size_t crash_batch = 8;

void check_after_crash(const CrashScenario& s, const sfs::path& root,
                       const std::map<std::string, std::string>& old_dest,
                       const std::map<std::string, std::string>& source, bool killed) {
    // After a kill the recovery runs first and the result is judged afterwards. A job that ran to
    // its end has to be complete without it.
    if (killed) journal::recover_all(crash_journal_folder(root));
    const auto dest = snapshot(root / "dest");
    if (s.move) {
        const auto src = snapshot(root / "src");
        // For a move both sides are looked at together: either the source is gone and its tree is
        // at the destination, or both are as before. A tree that is lost, or that is there twice,
        // fits neither.
        const bool moved = dest == source && src == std::map<std::string, std::string>{{"<missing>", ""}};
        const bool kept = dest == old_dest && src == source;
        EXPECT_TRUE(moved || kept);
        if (!killed) {
            EXPECT_TRUE(moved);
        }
    } else {
        EXPECT_EQ(snapshot(root / "src"), source);
        // The destination is the old entry or the whole new one. A part of the copy, or a missing
        // destination where one existed, equals neither. For a new destination the old state is
        // the map with "<missing>".
        EXPECT_TRUE(dest == old_dest || dest == source);
        if (!killed) {
            EXPECT_EQ(dest, source);
        }
    }
    EXPECT_TRUE(leftovers(root).empty());
    std::error_code ec;
    // The folder has to be empty, so the recovery has also done away with the journal itself. A
    // folder that was not made counts as empty.
    EXPECT_TRUE(sfs::is_empty(crash_journal_folder(root), ec) || ec == std::errc::no_such_file_or_directory);
}

std::vector<std::string> helper_steps(const sfs::path& root) {
    std::vector<std::string> names;
    std::istringstream in(read_file(root / "steps"));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    // Removed after reading, so that the root holds nothing but what the scenario and its job have
    // made.
    sfs::remove(root / "steps");
    return names;
}

// Where to kill: at every mutating step, each in a helper of its own.
std::vector<long> kill_points(const std::vector<std::string>& names) {
    std::vector<long> out;
    // The helper counts its steps from 1, so the name at index i belongs to the kill point i + 1:
    // three names give 1, 2 and 3.
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(static_cast<long>(i + 1));
    return out;
}

TEST_F(CopyJobTest, AKillAtAnyStepLeavesTheOldEntryOrTheWholeCopy) {
    const auto scenarios = crash_scenarios();
    const auto root = m_dir / "crash";
    for (std::size_t index = 0; index + 1 < scenarios.size(); ++index) {
        const auto& s = scenarios[index];
        SCOPED_TRACE(s.name);
        reset_scenario(s, root);
        const auto old_dest = snapshot(root / "dest");
        const auto source = snapshot(root / "src");
        // A full run comes first. It shows that the scenario completes, and it leaves the list of
        // steps from which the kill points are made.
        ASSERT_FALSE(run_crash_helper(index, 0, root));
        check_after_crash(s, root, old_dest, source, false);
        const auto points = kill_points(helper_steps(root));
        // With 20 points the batches hold 8, 8 and 4 helpers. A helper's root is named after its
        // place in the batch, so crash-0 to crash-7 are used again by the next batch, and the
        // whole batch has to be reaped and checked before that.
        for (std::size_t first = 0; first < points.size(); first += crash_batch) {
            std::vector<std::pair<long, pid_t>> batch;
            for (std::size_t i = first; i < std::min(points.size(), first + crash_batch); ++i) {
                const auto here = m_dir / ("crash-" + std::to_string(i - first));
                reset_scenario(s, here);
                batch.emplace_back(points[i], spawn_crash_helper(index, points[i], here));
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                SCOPED_TRACE(batch[i].first);
                const bool killed = reap_crash_helper(batch[i].second);
                // The points come from a full run of the same scenario, so the helper has to reach
                // its step. One that ends by itself shows that the job took fewer steps this time.
                EXPECT_TRUE(killed);
                // The snapshots were taken in another root and still fit, because a scenario
                // builds the same entries wherever it is set up.
                check_after_crash(s, m_dir / ("crash-" + std::to_string(i)), old_dest, source, killed);
            }
        }
    }
}

// SIGKILL at 30 random moments of copies of a 2,000-file tree over an old
// one: each helper is killed after a random delay within three quarters of
// the time a whole warm job took, wherever it is then (inside a write or a
// flush as well).
TEST_F(CopyJobTest, KillsAtRandomTimesOfALargeTreeCopy) {
    const auto scenarios = crash_scenarios();
    const std::size_t index = scenarios.size() - 1;
    const auto& s = scenarios[index];
    const auto root = m_dir / "crash";
    reset_scenario(s, root);
    const auto old_dest = snapshot(root / "dest");
    const auto source = snapshot(root / "src");
    // The first copy reads a cold tree; time a second one over a fresh
    // destination, warm, so the kills fall inside what a job really takes.
    ASSERT_FALSE(run_crash_helper(index, 0, root));
    {
        std::error_code ignored;
        sfs::remove_all(root / "dest", ignored);
        s.make_destination(root / "dest");
    }
    const auto began = std::chrono::steady_clock::now();
    // This run's time includes starting the process, as the delays below do.
    ASSERT_FALSE(run_crash_helper(index, 0, root));
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_EQ(snapshot(root / "dest"), source);
    // A fixed seed, so the generator gives the same sequence in each run. The delays still follow
    // the measured time of the job.
    std::mt19937 random(28);
    constexpr int kills = 30;
    int killed = 0;
    for (int first = 0; first < kills; first += static_cast<int>(crash_batch)) {
        // 30 kills in batches of 8 give the counts 8, 8, 8 and 6.
        const int count = std::min(kills, first + static_cast<int>(crash_batch)) - first;
        std::vector<std::pair<std::chrono::microseconds, pid_t>> batch;
        for (int i = 0; i < count; ++i) {
            const auto here = m_dir / ("big-" + std::to_string(i));
            std::error_code ignored;
            sfs::remove_all(here, ignored);
            sfs::create_directories(crash_journal_folder(here));
            // The destination alone is made here. The helpers read the one source under `root`,
            // which saves building 2,000 files for each of them; a copy does not change its
            // source, and the last check confirms that.
            s.make_destination(here / "dest");
        }
        // The delays are counted from here, so the moment for a later helper includes the time
        // that starting the earlier ones took.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            // When the whole job took 400,000 us, the delay lies between 0 and 300,000 us.
            const auto delay = std::chrono::microseconds(
                std::uniform_int_distribution<std::int64_t>(0, whole.count() * 3 / 4)(random));
            batch.emplace_back(delay, spawn_crash_helper(index, 0, m_dir / ("big-" + std::to_string(i)), root / "src"));
        }
        // Kill each at its moment, earliest first.
        std::vector<std::size_t> order(batch.size());
        // The indexes are sorted and not the batch, since the index also names the helper's root.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return batch[a].first < batch[b].first; });
        for (auto i : order) {
            // A moment that has already passed does not wait. The helper may have ended by then,
            // but its process id stays taken until it is reaped below, so the signal cannot reach
            // another process.
            std::this_thread::sleep_until(start + batch[i].first);
            ::kill(batch[i].second, SIGKILL);
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            SCOPED_TRACE(batch[i].first.count());
            const auto here = m_dir / ("big-" + std::to_string(i));
            // A helper that ended before its moment is allowed and is not counted. The recovery is
            // called for it as well, and its result has to pass the same checks.
            if (reap_crash_helper(batch[i].second)) ++killed;
            journal::recover_all(crash_journal_folder(here));
            const auto dest = snapshot(here / "dest");
            EXPECT_TRUE(dest == old_dest || dest == source);
            EXPECT_TRUE(leftovers(here).empty());
            EXPECT_TRUE(sfs::is_empty(crash_journal_folder(here)));
        }
    }
    // Most land before the job ends (the helpers run side by side, so each is
    // slower than the timed one).
    EXPECT_GE(killed, kills / 2) << "the whole warm job took " << whole.count() << " us";
    EXPECT_EQ(snapshot(root / "src"), source);
}

// ---- the application's own data ------------------------------------------------

const std::string own_refusal =
    "the application's own data (its database, browser profiles and logs) is out of reach of file commands";

// Adds a scene with data of the application's own and a folder outside of it. After each test the
// data must have the same snapshot as before, so a refusal that came too late would show even if
// its text is right.
class CopyJobOwnData : public CopyJobTest {
protected:
    void SetUp() override {
        CopyJobTest::SetUp();
        ASSERT_TRUE(scene.ready());
        m_data_before = snapshot(scene.data);
    }
    void TearDown() override {
        // Whatever was asked, our data is as it was.
        EXPECT_EQ(snapshot(scene.data), m_data_before);
        CopyJobTest::TearDown();
    }
    // Moves through the worker directly, with a new job id for each call.
    ReplaceMovePathResult move(const std::string& source, const std::string& destination) {
        return run_replace_move_path(uuid::new_v4(), ReplaceMovePathRequest{source, destination});
    }
    files::own_data::testing::OwnDataScene scene;

private:
    std::map<std::string, std::string> m_data_before;
};

TEST_F(CopyJobOwnData, OurDataIsRefusedAsASourceOrADestination) {
    const auto& out = scene.outside;
    write_file(out / "mine.txt", "mine");
    sfs::create_directories(out / "folder");
    int round = 0;
    // Each path is tried in five ways: as a copy's source, as the folder a copy goes into, as the
    // entry a copy replaces, and as either end of a move. The refusal has the same text in all of
    // them.
    for (const auto& hostile : scene.hostile_paths()) {
        SCOPED_TRACE(hostile.name);
        const auto before = snapshot(out);
        // A name of its own in each round, so that a refusal can be told from a destination that
        // was already there.
        const auto copy_to = out / ("copy-" + std::to_string(round++));
        DirectCopy from(hostile.path, copy_to);
        EXPECT_EQ(from.error(), own_refusal);
        EXPECT_EQ(from.failure.value_or(""), own_refusal);
        DirectCopy into(out / "mine.txt", sfs::path(hostile.path) / "copied.txt");
        EXPECT_EQ(into.error(), own_refusal);
        DirectCopy over(out / "folder", hostile.path, true);
        EXPECT_EQ(over.error(), own_refusal);
        EXPECT_EQ(move(hostile.path, (out / "mine.txt").native()).error.value_or(""), own_refusal);
        EXPECT_EQ(move((out / "mine.txt").native(), hostile.path).error.value_or(""), own_refusal);
        EXPECT_EQ(snapshot(out), before);
    }
    // A folder that holds ours would take it along (the other side lies
    // outside the scene).
    const auto& d = m_dir.path();
    sfs::create_directories(d / "folder");
    write_file(d / "mine.txt", "mine");
    // None of these paths is our data itself, but moving, copying or replacing one of them would
    // reach it.
    const struct {
        std::string name;
        sfs::path path;
    } holders[] = {{"the scene's folder", scene.base},
                   {"the local data folder's parent", scene.base / "share"},
                   {"the logs folder's parent", scene.base / "state"}};
    for (const auto& holder : holders) {
        SCOPED_TRACE(holder.name);
        EXPECT_EQ(DirectCopy(holder.path, d / "holder-copy").error(), own_refusal);
        EXPECT_EQ(DirectCopy(d / "folder", holder.path, true).error(), own_refusal);
        EXPECT_EQ(move(holder.path.native(), (d / "mine.txt").native()).error.value_or(""), own_refusal);
        EXPECT_EQ(move((d / "folder").native(), holder.path.native()).error.value_or(""), own_refusal);
    }
    // A refused copy leaves no destination, and the file that the moves were to replace or take
    // away is still in place.
    EXPECT_FALSE(sfs::exists(d / "holder-copy"));
    EXPECT_EQ(read_file(d / "mine.txt"), "mine");
    EXPECT_TRUE(leftovers(out).empty());
    EXPECT_TRUE(leftovers(d).empty());
}

TEST_F(CopyJobOwnData, TheUsersFilesAndContextFoldersCopyAndMoveAsBefore) {
    const auto& out = scene.outside;
    DirectCopy context_out(scene.context, out / "context-copy");
    // The context folder is the user's, so files may go out of it and into it. It is the folder as
    // a whole that may not be moved or replaced, as the last two calls show.
    EXPECT_EQ(context_out.error(), "");
    EXPECT_EQ(read_file(out / "context-copy/notes.txt"), "context notes");
    DirectCopy into_context(out / "readme.txt", scene.context / "readme.txt");
    EXPECT_EQ(into_context.error(), "");
    EXPECT_EQ(read_file(scene.context / "readme.txt"), "outside words");
    write_file(scene.context / "old.txt", "old");
    EXPECT_EQ(move((scene.context / "readme.txt").native(), (scene.context / "old.txt").native()).error, std::nullopt);
    EXPECT_EQ(read_file(scene.context / "old.txt"), "outside words");
    // A copy of a link to our data is the link, as the user made it.
    DirectCopy link_copy(out / "to-context", out / "link-copy");
    EXPECT_EQ(link_copy.error(), "");
    // Reading the copy as a link works, so it is a link and not a copy of the folder behind it,
    // and its text is unchanged.
    EXPECT_EQ(sfs::read_symlink(out / "link-copy"), scene.context);
    // The local data folder's own names are ours: a context folder is not
    // moved away or replaced there.
    EXPECT_EQ(move(scene.context.native(), (out / "readme.txt").native()).error.value_or(""), own_refusal);
    EXPECT_EQ(DirectCopy(out / "context-copy", scene.context, true).error(), own_refusal);
    EXPECT_EQ(read_file(scene.context / "notes.txt"), "context notes");
}

// The source's folder is swapped at the job's first step, between its
// checks and its walk.
TEST_F(CopyJobOwnData, ASourceFolderSwappedBetweenTheChecksAndTheWalkNeverLeadsIntoOurData) {
    const auto& out = scene.outside;
    const auto parent = out / "parent";
    const auto aside = out / "parent-aside";
    struct Case {
        std::string name;
        std::function<void()> swap;
    };
    // In the first case the folder above the source becomes a link, and the source's path leads
    // into our data. In the second there is no link at all: one of our folders stands under the
    // source's own name, which a check for links would not notice.
    const std::vector<Case> cases = {
        {"swapped for a link to our data",
         [&] {
             sfs::rename(parent, aside);
             sfs::create_directory_symlink(scene.data / "db", parent);
         }},
        {"our folder renamed into its place",
         [&] {
             sfs::rename(parent / "src", aside);
             sfs::rename(scene.data / "db/src", parent / "src");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sfs::create_directories(parent / "src");
        write_file(parent / "src/inside.txt", "the user's");
        bool swapped = false;
        set_step_hook([&](std::string_view step, std::string_view) {
            // The flag keeps the swap from being done a second time when the same job comes to a
            // "journal" step again; a repeated rename would throw from inside the hook.
            if (step == "journal" && !swapped) {
                swapped = true;
                c.swap();
            }
            return 0;
        });
        DirectCopy copy(parent / "src", out / "copy");
        set_step_hook(nullptr);
        EXPECT_TRUE(swapped);
        // This holds whichever way the copy ended. For a copy that failed the destination does not
        // exist, and nothing is found there.
        EXPECT_FALSE(files::own_data::testing::holds_secret(out / "copy"));
        // Two ends are accepted: the copy holds the user's own file, or the job failed because the
        // entry was no longer the one it had checked. A success with other content is not.
        if (copy.error().empty()) {
            EXPECT_EQ(read_file(out / "copy/inside.txt"), "the user's");
        } else {
            EXPECT_EQ(copy.error(),
                      fmt::format("failed to inspect source entry {}: source entry changed during the copy",
                                  q(parent / "src")));
        }
        // Put back for the next case and for the check of our data.
        std::error_code ignored;
        // The disk tells which case has run. A link at `parent` is the first, and the real folder
        // takes its place again. Otherwise an entry at `aside` is the second: our folder goes back
        // into our data first, which frees the name for the user's own.
        if (sfs::is_symlink(parent)) {
            sfs::remove(parent);
            sfs::rename(aside, parent);
        } else if (sfs::exists(aside)) {
            sfs::rename(parent / "src", scene.data / "db/src");
            sfs::rename(aside, parent / "src");
        }
        sfs::remove_all(out / "copy", ignored);
        sfs::remove_all(parent, ignored);
    }
}

// Bind mounts need a private mount namespace: the jobs run in the child.
TEST_F(CopyJobOwnData, BindMountsOfOurDataAreRefusedWhereverTheyAre) {
    const auto& out = scene.outside;
    for (const char* folder : {"view", "tree/inner"}) sfs::create_directories(out / folder);
    write_file(out / "tree/plain.txt", "plain");
    // The jobs run in a child process, so the function answers with a number and not with gtest's
    // checks. Each check has a bit of its own: a status of 5, as 1 and 4, means that the first and
    // the third have failed.
    const int status = platform::os::fs::testing::run_with_private_mounts([&] {
        // Two views of our data outside of its folder: the whole of it at "view", and one folder
        // of it in the middle of a tree that is the user's. A bind mount is not a link, so the
        // written path gives no hint of where it leads.
        if (::mount(scene.data.c_str(), (out / "view").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((scene.data / "db/src").c_str(), (out / "tree/inner").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return platform::os::fs::testing::mounts_refused;
        }
        int failures = 0;
        if (DirectCopy(out / "view/db", out / "copy-a").error() != own_refusal) failures |= 1;
        // Met inside the tree: the copy ends there and leaves nothing.
        DirectCopy tree(out / "tree", out / "copy-b");
        // One bit for three conditions: the refusal with its text, no destination, and no staging
        // entry beside it.
        if (tree.error() != own_refusal || sfs::exists(out / "copy-b") || !leftovers(out).empty()) failures |= 2;
        if (move((out / "view/db").native(), (out / "tree/plain.txt").native()).error.value_or("") != own_refusal) {
            failures |= 4;
        }
        if (DirectCopy(out / "tree/plain.txt", out / "view/db/x").error() != own_refusal) failures |= 8;
        if (files::own_data::testing::holds_secret(out / "copy-a")) failures |= 16;
        return failures;
    });
    // Asked before the comparison with 0, since this status says that the mounts could not be made
    // and not that a check has failed.
    if (status == platform::os::fs::testing::mounts_refused) GTEST_SKIP() << "bind mounts are refused here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace bc::plugins::files::copy_job
