// The model's downloads: scripted byte streams written to real staging
// files, moved into place with the same no-replace move as the real engine.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/cef/model/model_internal.hpp"
#include "platform/os/fs/names.hpp"
#include "util/data_url.hpp"
#include "util/log.hpp"

namespace bc::platform::cef::model {

// One download from its start to its end, shared by the items, the callbacks and the posted tasks
// that refer to it. The fields above the mutex are filled in begin_model_download before anything
// else can see the run and stay fixed after that, so they are read without the lock.
struct DownloadRun {
    std::uint32_t id = 0;
    std::string url;
    ModelDownloadPlan plan;
    // A data URL's bytes, written in place of the plan's generated ones.
    std::optional<std::string> body;
    std::shared_ptr<BrowserState> browser;
    // under mutex
    mutable std::mutex mutex;
    std::string full_path;
    std::string target;  // chosen; the move may give another name
    // Path of the part file. It is empty before the transfer starts and again after the file has
    // been moved or removed, and remove_staging reads empty as nothing to delete.
    std::string staging;
    // Bytes taken so far, which is also the offset where the next chunk begins.
    std::int64_t received = 0;
    // Size of the last chunk, not a rate over time; pausing and finishing set it to 0.
    std::int64_t speed = 0;
    std::int64_t end_time = 0;
    // The first three are end states: once one is set, run_step, pause, resume and cancel do
    // nothing more. started marks that a target was accepted, after which another answer or a late
    // release of a callback has no effect.
    bool complete = false, canceled = false, interrupted = false, paused = false, started = false;
    // Index into plan.steps. Past the last step, run_step writes all that is left in one go.
    std::size_t next_step = 0;
};

namespace {

constexpr std::string_view k_log = "brindlecourt_lib::platform::cef::model";
// A data URL's text at most, as on Chromium.
constexpr std::size_t k_max_data_url_bytes = 2 * 1024 * 1024;
// Microseconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t k_epoch_1601_us = 11644473600000000;

// The system clock counts from 1970, so the fixed offset is added: one second after 1970 gives
// 1000000 + 11644473600000000 = 11644473601000000.
std::int64_t now_1601_us() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count() + k_epoch_1601_us;
}

// The prompt of `run` has been answered or has gone.
void drop_prompted(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run) {
    std::lock_guard lock(core->mutex);
    // Runs are compared by pointer, and erasing one that is not listed does nothing. Callers may
    // therefore call this for downloads that never had a prompt.
    std::erase(core->prompted_downloads, run);
}

// A live view of the run, not a snapshot: an item that a handler keeps shows the progress at the
// time of each call.
class ModelDownloadItem final : public DownloadItem {
public:
    ModelDownloadItem(std::shared_ptr<ModelCore> core, std::shared_ptr<DownloadRun> run)
        : m_count(std::move(core)), m_run(std::move(run)) {}
    std::uint32_t id() const override { return m_run->id; }
    std::string url() const override { return m_run->url; }
    std::string original_url() const override { return m_run->url; }
    // Empty until start_transfer sets the target; finish then replaces it with the path the file
    // really got.
    std::string full_path() const override {
        return read([](const DownloadRun& r) { return r.full_path; });
    }
    std::int64_t received_bytes() const override {
        return read([](const DownloadRun& r) { return r.received; });
    }
    // -1 tells the handler that the size is not known, though the run still stops at plan.size.
    std::int64_t total_bytes() const override { return m_run->plan.unknown_total ? -1 : m_run->plan.size; }
    // A run that is paused, or still waits for its target, counts as in progress too.
    bool is_in_progress() const override {
        return read([](const DownloadRun& r) { return !r.complete && !r.canceled && !r.interrupted; });
    }
    bool is_complete() const override {
        return read([](const DownloadRun& r) { return r.complete; });
    }
    bool is_canceled() const override {
        return read([](const DownloadRun& r) { return r.canceled; });
    }
    bool is_interrupted() const override {
        return read([](const DownloadRun& r) { return r.interrupted; });
    }
    // The size test keeps an empty download from dividing by zero and reports it as 100. Other
    // results round down: 2 of 3 bytes give 66.
    int percent_complete() const override {
        if (m_run->plan.unknown_total) return -1;
        const auto size = m_run->plan.size;
        return read(
            [size](const DownloadRun& r) { return size <= 0 ? 100 : static_cast<int>(r.received * 100 / size); });
    }
    std::int64_t current_speed() const override {
        return read([](const DownloadRun& r) { return r.speed; });
    }
    std::int64_t end_time() const override {
        return read([](const DownloadRun& r) { return r.end_time; });
    }

private:
    // Runs f under the run's mutex and returns its result by value, so strings are copied before
    // the lock goes. f must not call another getter that locks, since the mutex is not recursive.
    template <class F>
    auto read(F f) const -> decltype(f(std::declval<const DownloadRun&>())) {
        std::lock_guard lock(m_run->mutex);
        return f(*m_run);
    }
    ObjectCount m_count;
    std::shared_ptr<DownloadRun> m_run;
};

// Declared ahead because the control below calls both, while notify itself creates a control.
void notify(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run);
void run_step(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run);

// Takes the path out of the run under the lock, so a second call finds it empty and the file is
// unlinked once. Callers must not hold the run's mutex.
void remove_staging(const std::shared_ptr<DownloadRun>& run) {
    std::string staging;
    {
        std::lock_guard lock(run->mutex);
        staging = std::exchange(run->staging, std::string());
    }
    if (!staging.empty()) ::unlink(staging.c_str());
}

// Steers one run on behalf of the handler. Pausing takes effect on the calling thread at once,
// while cancelling and the step after a resume go through the loop.
class ModelDownloadControl final : public DownloadItemCallback {
public:
    ModelDownloadControl(std::shared_ptr<ModelCore> core, std::shared_ptr<DownloadRun> run)
        : m_count(core), m_core(std::move(core)), m_run(std::move(run)) {}
    void cancel() override {
        // The task captures the core and the run, not this object, so it still works when the
        // handler has released the control by then.
        m_core->post([core = m_core, run = m_run] {
            {
                std::lock_guard lock(run->mutex);
                // Tested inside the task, because the run can end between the call and the moment
                // the task runs.
                if (run->complete || run->canceled || run->interrupted) return;
                run->canceled = true;
                run->end_time = now_1601_us();
            }
            // Both calls lock the run's mutex themselves, hence the inner scope that ends before
            // them.
            remove_staging(run);
            notify(core, run);
        });
    }
    // Sets flags and nothing else. A step that runs while the flag is set returns without
    // scheduling another, so the transfer stands still until resume posts a new step.
    bool pause() override {
        std::lock_guard lock(m_run->mutex);
        if (m_run->complete || m_run->canceled || m_run->interrupted) return false;
        m_run->paused = true;
        m_run->speed = 0;
        return true;
    }
    bool resume() override {
        {
            std::lock_guard lock(m_run->mutex);
            if (m_run->complete || m_run->canceled || m_run->interrupted) return false;
            // A run that is not paused still has its own step under way; posting one more would
            // start a second chain of steps.
            if (!m_run->paused) return true;
            m_run->paused = false;
        }
        // Posted directly and not through schedule, so this step goes ahead even while download
        // steps are held.
        m_core->post([core = m_core, run = m_run] { run_step(core, run); });
        return true;
    }

private:
    // Declared before m_core on purpose: members are initialised in this order, and m_count has to
    // copy core before m_core moves from it.
    ObjectCount m_count;
    std::shared_ptr<ModelCore> m_core;
    std::shared_ptr<DownloadRun> m_run;
};

// Copies the client reference under the core's mutex, so that the handlers can be called after the
// lock is gone.
RefPtr<Client> client_of_state(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    std::lock_guard lock(core->mutex);
    return state->client;
}

// Tells the client the run's present state with a fresh item and control. Call it without the
// run's mutex: the handler may read the item, and its getters take that mutex.
void notify(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run) {
    auto h = client_handlers(client_of_state(core, run->browser));
    // Without a download handler the update is dropped, but the transfer goes on.
    if (!h.download) return;
    h.download->on_download_updated(browser_facade(core, run->browser), make_ref<ModelDownloadItem>(core, run),
                                    make_ref<ModelDownloadControl>(core, run));
}

// Picks the folder for part files: the one set by set_download_staging, used as it is, then one
// under the context's cache path, then one under a temporary folder. With process id 42 and no
// cache path the last ends in bc-model-42/bc-download-staging.
std::string staging_folder(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    {
        std::lock_guard lock(core->mutex);
        if (!core->download_staging.empty()) return core->download_staging;
    }
    std::string base = state->context ? state->context->cache_path() : std::string();
    if (base.empty()) base = (std::filesystem::temp_directory_path() / fmt::format("bc-model-{}", ::getpid())).string();
    return base + "/bc-download-staging";
}

// Schedules the next step: at once, or when a held step is released.
void schedule(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run) {
    runtime::Task task = [core, run] { run_step(core, run); };
    {
        std::lock_guard lock(core->mutex);
        if (core->hold_download_steps) {
            // Steps released in advance are spent one at a time. With steps held and a count of 2,
            // the next two steps are posted and the third is parked until a release or the end of
            // the hold.
            if (core->released_download_steps == 0) {
                core->held_download_steps.push_back(std::move(task));
                return;
            }
            --core->released_download_steps;
        }
    }
    core->post(std::move(task));
}

// Ends a run whose bytes are all written, by moving the part file to the target. The paths are
// copied out first so that the disk work runs without the run's mutex.
void finish(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run) {
    std::string staging, target;
    {
        std::lock_guard lock(run->mutex);
        staging = run->staging;
        target = run->target;
    }
    const std::filesystem::path to(target);
    auto used = os::fs::move_no_replace(staging, to.parent_path().string(), to.filename().string());
    {
        std::lock_guard lock(run->mutex);
        run->end_time = now_1601_us();
        run->speed = 0;
        if (used) {
            // The file has left the staging folder, so the path is cleared and a later
            // remove_staging has nothing to delete.
            run->staging.clear();
            run->complete = true;
            // The move returns the name it settled on, which can differ from the one asked for; it
            // is joined to the target's folder.
            run->full_path = (to.parent_path() / *used).string();
        } else {
            log::error(k_log, "download {} not saved: {}", run->id, used.error().message);
            run->interrupted = true;
        }
    }
    // Here the staging path is still set, so the part file is deleted. This comes after the block
    // because remove_staging locks the same mutex.
    if (!used) remove_staging(run);
    notify(core, run);
}

// Writes one chunk: its size is chosen under the lock, the file is written without it, and the
// outcome is recorded under it again. With size 100 and steps 30 and 50, three calls write 30, 50
// and the remaining 20, and the third one calls finish.
void run_step(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run) {
    std::int64_t bytes = 0;
    std::int64_t from = 0;
    bool cut = false;
    std::string staging;
    {
        std::lock_guard lock(run->mutex);
        // A step that was posted before the run ended or was paused stops here, without a notice
        // and without a next step.
        if (run->complete || run->canceled || run->interrupted || run->paused) return;
        const auto& plan = run->plan;
        from = run->received;
        bytes = run->next_step < plan.steps.size() ? plan.steps[run->next_step] : plan.size - from;
        // A step larger than the rest is cut down: with 20 bytes left, a step of 50 writes 20.
        // This keeps received from passing the size.
        bytes = std::clamp<std::int64_t>(bytes, 0, plan.size - from);
        // The scripted break. With cut_after 50, 30 bytes received and a step of 40, the chunk
        // shrinks to 20 and the run is interrupted at exactly 50.
        if (plan.cut_after && from + bytes >= *plan.cut_after) {
            bytes = std::max<std::int64_t>(0, *plan.cut_after - from);
            cut = true;
        }
        ++run->next_step;
        staging = run->staging;
    }
    std::string chunk(static_cast<std::size_t>(bytes), '\0');
    if (run->body) {
        // begin_model_download set plan.size to the body's length, so this range lies inside the
        // body.
        chunk = run->body->substr(static_cast<std::size_t>(from), static_cast<std::size_t>(bytes));
    } else {
        // Each byte depends on its offset and the seed alone, so the file's content is the same
        // however the steps divide it. With seed 0, offsets 0, 1 and 2 give 0, 131 and 6.
        for (std::int64_t i = 0; i < bytes; ++i) {
            chunk[static_cast<std::size_t>(i)] = static_cast<char>(((from + i) * 131 + run->plan.seed) & 0xFF);
        }
    }
    // Opened to append and without O_CREAT: if the part file has vanished, the open fails and the
    // run is interrupted instead of going on in a new, shorter file.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // A short write counts as a failure. A step of 0 bytes passes, since 0 written equals 0 asked.
    const bool written = fd >= 0 && ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    if (fd >= 0) ::close(fd);
    bool done = false;
    {
        std::lock_guard lock(run->mutex);
        run->received = from + bytes;
        run->speed = bytes;
        if (!written || cut) {
            run->interrupted = true;
            run->end_time = now_1601_us();
        }
        // Also true after the first step of an empty download, which then ends as a finished empty
        // file.
        done = run->received >= run->plan.size;
    }
    if (!written || cut) {
        remove_staging(run);
        notify(core, run);
        return;
    }
    if (done) {
        finish(core, run);
        return;
    }
    // The handler hears of the chunk before the next step is scheduled, so a pause it makes during
    // the update is seen by that step.
    notify(core, run);
    schedule(core, run);
}

// The target is set: the transfer begins.
void start_transfer(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run,
                    const std::string& target) {
    // Done before the checks below, so that the prompt leaves the list even when the answer comes
    // too late to count.
    drop_prompted(core, run);
    const std::string folder = staging_folder(core, run->browser);
    std::error_code ec;
    // An error is not examined here: if the folder is missing, the open below fails and the run is
    // interrupted.
    std::filesystem::create_directories(folder, ec);
    // The id keeps the part files of one core's parallel downloads apart.
    const std::string staging = fmt::format("{}/model-{}.part", folder, run->id);
    {
        // A second answer changes nothing, and an announced failure ends as
        // it is whatever the handler answers (UI thread: nothing starts the
        // run meanwhile).
        std::lock_guard lock(run->mutex);
        if (run->canceled || run->interrupted || run->started) return;
    }
    // O_TRUNC empties a leftover of the same name, because run_step appends and expects to begin
    // at offset 0. Mode 0600 leaves the file to its owner.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
        std::lock_guard lock(run->mutex);
        run->started = true;
        run->target = target;
        run->full_path = target;
        // The path shows only once the file is whole.
        if (fd >= 0)
            run->staging = staging;
        else
            run->interrupted = true;
    }
    if (fd < 0) {
        notify(core, run);
        return;
    }
    ::close(fd);
    // A first update, with nothing received yet, goes out before the first chunk.
    notify(core, run);
    schedule(core, run);
}

// Cancels a run that still waits for its target. One that has started or ended is left alone, so
// the late release of an answer object cannot stop a transfer. There is no part file to delete, as
// start_transfer creates it.
void cancel_unstarted(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<DownloadRun>& run) {
    drop_prompted(core, run);
    {
        std::lock_guard lock(run->mutex);
        if (run->started || run->canceled || run->interrupted || run->complete) return;
        run->canceled = true;
        run->end_time = now_1601_us();
    }
    notify(core, run);
}

// Carries the save dialog's answer to the run. Whichever comes first of cont, cancel and
// destruction sets m_done, and the others then do nothing.
class ModelSaveAnswer final : public FileDialogCallback {
public:
    ModelSaveAnswer(std::shared_ptr<ModelCore> core, std::shared_ptr<DownloadRun> run)
        : m_core(std::move(core)), m_run(std::move(run)) {}
    ~ModelSaveAnswer() override {
        // A dialog that drops its callback without answering counts as a cancel, so the run does
        // not stay open.
        if (!m_done.exchange(true)) {
            m_core->post([core = m_core, run = m_run] { cancel_unstarted(core, run); });
        }
    }
    void cont(const std::vector<std::string>& file_paths) override {
        if (m_done.exchange(true)) return;
        if (file_paths.empty()) {
            m_core->post([core = m_core, run = m_run] { cancel_unstarted(core, run); });
            return;
        }
        // One file is saved, so just the first path is taken.
        m_core->post([core = m_core, run = m_run, path = file_paths.front()] { start_transfer(core, run, path); });
    }
    void cancel() override {
        if (m_done.exchange(true)) return;
        m_core->post([core = m_core, run = m_run] { cancel_unstarted(core, run); });
    }

private:
    std::shared_ptr<ModelCore> m_core;
    std::shared_ptr<DownloadRun> m_run;
    // Atomic, so of two answers on different threads just one sees false from the exchange.
    std::atomic<bool> m_done{false};
};

class ModelBeforeDownload final : public BeforeDownloadCallback {
public:
    ModelBeforeDownload(std::shared_ptr<ModelCore> core, std::shared_ptr<DownloadRun> run)
        : m_count(core), m_core(std::move(core)), m_run(std::move(run)) {}
    // Released without a target: the download is cancelled.
    ~ModelBeforeDownload() override {
        if (!m_done.exchange(true)) {
            m_core->post([core = m_core, run = m_run] { cancel_unstarted(core, run); });
        }
    }
    // Takes the handler's target, or picks a default when the path is empty: Downloads beside the
    // staging folder, with the plan's name made into a valid file name. From
    // /p/bc-download-staging that is /p/bc-download-staging/../Downloads, and the path keeps that
    // form.
    void cont(std::string_view path, bool show_dialog) override {
        (void)show_dialog;
        if (m_done.exchange(true)) return;
        std::string target(path);
        if (target.empty()) {
            const std::string folder = staging_folder(m_core, m_run->browser) + "/../Downloads";
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            target = folder + "/" + os::fs::safe_file_name(m_run->plan.suggested_name);
        }
        m_core->post([core = m_core, run = m_run, target] { start_transfer(core, run, target); });
    }
    // Lets begin_model_download notice a handler that answered during on_before_download but
    // returned false.
    bool continued() const { return m_done.load(); }
    // The save prompt took over: this callback no longer answers.
    void disarm() { m_done.store(true); }

private:
    ObjectCount m_count;
    std::shared_ptr<ModelCore> m_core;
    std::shared_ptr<DownloadRun> m_run;
    std::atomic<bool> m_done{false};
};

// The context's own value wins, then the global one; if neither is set there is no prompt. A
// context of another type, or none, makes the cast null and leads straight to the global value.
bool prompt_for_download(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    RefPtr<Value> value;
    if (auto* context = dynamic_cast<ModelContext*>(state->context.get()))
        value = context->preference("download.prompt_for_download");
    if (!value) {
        std::lock_guard lock(core->mutex);
        auto it = core->global_prefs.find("download.prompt_for_download");
        if (it != core->global_prefs.end()) value = it->second;
    }
    return value && value->get_bool();
}

}  // namespace

// Starts a download in a task on the loop: looks up the plan, asks the handler, builds the run,
// then lets the handler, the default folder or the save prompt choose the target. The transfer
// itself begins in start_transfer.
void begin_model_download(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state,
                          std::string url, std::string suggested_name, DownloadOrigin origin) {
    core->post([core, state, url = std::move(url), suggested_name = std::move(suggested_name), origin] {
        RefPtr<Client> client;
        ModelDownloadPlan plan;
        bool scripted = false;
        {
            std::lock_guard lock(core->mutex);
            // The browser may have closed while the task was waiting; then no item is made.
            if (state->closed) return;
            client = state->client;
            // The plan is copied, so scripting the URL anew does not change a download that has
            // begun.
            if (auto it = core->download_plans.find(url); it != core->download_plans.end()) {
                plan = it->second;
                scripted = true;
            }
        }
        auto h = client_handlers(client);
        auto browser = browser_facade(core, state);
        // Downloads started by a page can be refused here, without an item; other origins are not
        // asked.
        if (origin == DownloadOrigin::page && h.download && !h.download->can_download(browser, url, "GET")) return;
        // The plan's name comes first, then the caller's, and last one taken from the URL.
        if (plan.suggested_name.empty()) {
            plan.suggested_name = suggested_name.empty() ? os::fs::url_file_name(url) : suggested_name;
        }
        // A data URL holds its own bytes, as on Chromium: those are written.
        std::optional<std::string> body;
        // A scripted plan takes precedence over the bytes a data URL holds.
        if (!scripted && util::data_url::is_data_url(url)) {
            auto decoded = util::data_url::decode(url, k_max_data_url_bytes);
            if (decoded) {
                // run_step cuts the body by plan.size, so the two must agree.
                plan.size = static_cast<std::int64_t>(decoded->body.size());
                body = std::move(decoded->body);
            } else {
                log::warn(k_log, "start_download: {}; no download", decoded.error().to_string());
                plan.fails = true;
            }
        }
        auto run = std::make_shared<DownloadRun>();
        run->id = core->next_download_id.fetch_add(1);
        run->url = url;
        run->plan = plan;
        run->body = std::move(body);
        run->browser = state;
        auto item = make_ref<ModelDownloadItem>(core, run);
        if (plan.fails) {
            // Announced, then interrupted: every start ends in an item.
            if (h.download) {
                auto before = make_ref<ModelBeforeDownload>(core, run);
                {
                    std::lock_guard lock(run->mutex);
                    // Set before the handler sees the item: if it continues anyway, start_transfer
                    // finds the run interrupted and returns.
                    run->interrupted = true;
                    run->end_time = now_1601_us();
                }
                (void)h.download->on_before_download(browser, item, plan.suggested_name, before);
            }
            notify(core, run);
            return;
        }
        auto before = make_ref<ModelBeforeDownload>(core, run);
        const bool handled = h.download && h.download->on_before_download(browser, item, plan.suggested_name, before);
        // A handler that returned true may keep the callback and answer later; if it lets it go
        // unanswered, the destructor cancels the run.
        if (handled || before->continued()) return;
        if (!prompt_for_download(core, state)) {
            before->cont("", false);
            return;
        }
        auto answer = make_ref<ModelSaveAnswer>(core, run);
        {
            std::lock_guard lock(core->mutex);
            // Listed before the dialog is shown, so that closing the browser can end the run while
            // the prompt is open.
            core->prompted_downloads.push_back(run);
        }
        const bool asked =
            h.dialog && h.dialog->on_file_dialog(browser, kFileDialogSave, "",
                                                 os::fs::safe_file_name(plan.suggested_name), {}, {}, {}, answer);
        // The run now belongs to the dialog's answer. Without this, releasing before at the end of
        // the task would cancel the download.
        before->disarm();
        if (!asked) {
            log::info(k_log, "download of {} cancelled: nobody chose where to save it", run->id);
            // Has no effect if the dialog handler already answered through the callback, even
            // though it returned false.
            answer->cancel();
        }
    });
}

// Cancels the downloads of one browser that still wait at a save prompt. The runs are collected
// under the lock and cancelled after it, because cancel_unstarted takes the core's mutex again.
void end_prompted_downloads(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state) {
    std::vector<std::shared_ptr<DownloadRun>> ended;
    {
        std::lock_guard lock(core->mutex);
        std::erase_if(core->prompted_downloads, [&](const std::shared_ptr<DownloadRun>& run) {
            if (run->browser != state) return false;
            ended.push_back(run);
            return true;
        });
    }
    for (const auto& run : ended) cancel_unstarted(core, run);
}

// A later plan for the same URL replaces the earlier one. It is looked up when the download's task
// runs, so it must be in place by then.
void ModelEngine::script_download(std::string url, ModelDownloadPlan plan) {
    std::lock_guard lock(m_core->mutex);
    m_core->download_plans.insert_or_assign(std::move(url), std::move(plan));
}

// An unknown browser id does nothing. The page origin makes the download go through can_download
// first.
void ModelEngine::begin_page_download(std::int32_t browser_id, std::string url) {
    std::shared_ptr<BrowserState> state;
    {
        std::lock_guard lock(m_core->mutex);
        auto it = m_core->browsers_by_id.find(browser_id);
        if (it == m_core->browsers_by_id.end()) return;
        state = it->second;
    }
    begin_model_download(m_core, state, std::move(url), std::string(), DownloadOrigin::page);
}

// Read at the start of each transfer; an empty folder brings back the choice by cache path or
// temporary folder.
void ModelEngine::set_download_staging(std::string folder) {
    std::lock_guard lock(m_core->mutex);
    m_core->download_staging = std::move(folder);
}

// Ending the hold posts the parked steps in the order they were parked; they are swapped out under
// the lock and posted after it.
void ModelEngine::hold_download_steps(bool hold) {
    std::vector<runtime::Task> held;
    {
        std::lock_guard lock(m_core->mutex);
        m_core->hold_download_steps = hold;
        if (!hold) held.swap(m_core->held_download_steps);
    }
    for (auto& task : held) m_core->post(std::move(task));
}

// Posts parked steps, oldest first, and keeps what is left as credit for schedule. Releasing 3
// with one step parked posts that one and lets the next 2 through.
void ModelEngine::release_download_steps(std::size_t steps) {
    std::vector<runtime::Task> run;
    {
        std::lock_guard lock(m_core->mutex);
        while (steps > 0 && !m_core->held_download_steps.empty()) {
            run.push_back(std::move(m_core->held_download_steps.front()));
            m_core->held_download_steps.erase(m_core->held_download_steps.begin());
            --steps;
        }
        m_core->released_download_steps += steps;
    }
    for (auto& task : run) m_core->post(std::move(task));
}

}  // namespace bc::platform::cef::model
