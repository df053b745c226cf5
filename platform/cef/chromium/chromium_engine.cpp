/*
 * Runs one Chromium process per profile folder and drives it over the DevTools protocol on behalf
 * of the Engine interface. A request context asks its Profile to start; a job thread opens the
 * connection, the result is posted to the engine's loop, the set-up commands go out, and their
 * last reply makes the profile ready and releases the queued tasks. Events, replies and the
 * process's end reach the loop as tasks that carry the profile's generation, and a task of another
 * generation is dropped. Profile state belongs to the loop's thread, while the job list and the
 * list of stopping connections have mutexes of their own. Shutdown asks the processes to close
 * together, then joins the job threads.
 */
#include "platform/cef/chromium/chromium_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/chromium/page_message_gate.hpp"
#include "platform/cef/passwords/sealed_store.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef::chromium {

namespace {

constexpr std::string_view k_log = "cef.chromium";
// Sits inside each profile folder. The set-up of a process, the clean-up after its end and the
// sweep at engine start build their paths from this one name.
constexpr std::string_view k_staging_folder = "bc-download-staging";
// Refused input calls logged per tab, at most.
constexpr std::size_t k_max_logged_refused_input = 20;

// Why `binary` cannot be started, or empty: caught before a restart rather
// than by a start that fails with the profile's tabs already closed.
std::string unrunnable(const std::filesystem::path& binary) {
    struct stat st {};
    if (::stat(binary.c_str(), &st) != 0) {
        return fmt::format("{} cannot be found: {}", binary.string(),
                           std::error_code(errno, std::generic_category()).message());
    }
    // stat follows links, so a link to a program passes. The regular-file test is needed because a
    // folder usually carries execute permission too and would satisfy access alone.
    if (!S_ISREG(st.st_mode) || ::access(binary.c_str(), X_OK) != 0) {
        return fmt::format("{} is not a program that can be run", binary.string());
    }
    return {};
}

// The content-setting types the engine can apply, in display order: the
// Blink permissions behind each and what a fresh profile answers for it
// (measured with navigator.permissions.query; all "prompt"). The types a page
// cannot query (protected media, hand tracking, vr, ar, web printing and app
// installation) carry Chromium's own default. The other types have no
// DevTools override.
struct PermissionType {
    // The key under which ProfileRecord keeps a site's setting.
    int type;
    // One type may stand for several permissions: apply_permission sends one command for each
    // entry, so type 32 takes three.
    std::vector<Json> descriptors;
    // Sent in place of kContentSettingDefault and shown by site_permissions for a type the site
    // has no record of.
    int default_value;
};

// The row order is also the order of the list that site_permissions returns, so moving a row moves
// it for the reader of that list.
const std::vector<PermissionType>& permission_types() {
    constexpr int ask = kContentSettingAsk;
    // Allocated once and not freed, so no destructor runs at exit while another thread may still
    // read it. Pointers to its rows stay valid for the life of the process.
    static const auto* table = new std::vector<PermissionType>{
        {4, {Json{{"name", "geolocation"}}}, ask},
        {9, {Json{{"name", "camera"}}}, ask},
        {58, {Json{{"name", "camera"}, {"panTiltZoom", true}}}, ask},
        {8, {Json{{"name", "microphone"}}}, ask},
        {32, {Json{{"name", "accelerometer"}}, Json{{"name", "gyroscope"}}, Json{{"name", "magnetometer"}}}, ask},
        {5, {Json{{"name", "notifications"}}}, ask},
        {59, {Json{{"name", "window-management"}}}, ask},
        {21, {Json{{"name", "background-sync"}}}, ask},
        {15, {Json{{"name", "protected-media-identifier"}}}, kContentSettingAllow},
        {13, {Json{{"name", "midi"}, {"sysex", true}}, Json{{"name", "midi"}}}, ask},
        {51, {Json{{"name", "clipboard-read"}}, Json{{"name", "clipboard-write"}}}, ask},
        {61, {Json{{"name", "local-fonts"}}}, ask},
        {112, {Json{{"name", "hand-tracking"}}}, ask},
        {54, {Json{{"name", "vr"}}}, ask},
        {55, {Json{{"name", "ar"}}}, ask},
        {38, {Json{{"name", "idle-detection"}}}, ask},
        {97, {Json{{"name", "captured-surface-control"}}}, ask},
        {101, {Json{{"name", "fullscreen"}, {"allowWithoutGesture", true}}}, ask},
        {105, {Json{{"name", "keyboard-lock"}}}, ask},
        {106, {Json{{"name", "pointer-lock"}}}, ask},
        {113, {Json{{"name", "web-app-installation"}}}, ask},
        {100, {Json{{"name", "web-printing"}}}, ask},
        {127, {Json{{"name", "local-network"}}}, ask},
        {128, {Json{{"name", "loopback-network"}}}, ask},
    };
    return *table;
}

// Null means that no DevTools override exists for the type; store_permission refuses such a type
// and apply_permission skips it.
const PermissionType* permission_type(int type) {
    const auto& all = permission_types();
    const auto it = std::ranges::find(all, type, &PermissionType::type);
    return it == all.end() ? nullptr : &*it;
}

bool is_web_url(std::string_view url) {
    const std::string scheme = ascii_lowered(std::string(url.substr(0, url.find(':'))));
    return (scheme == "http" || scheme == "https") && url.substr(scheme.size()).starts_with("://");
}

// Any value besides allow and block comes out as "prompt", so a caller has to replace
// kContentSettingDefault by the type's own default first, as apply_permission does.
std::string_view permission_setting(int value) {
    switch (value) {
        case kContentSettingAllow: return "granted";
        case kContentSettingBlock: return "denied";
        default: return "prompt";
    }
}

// The preferences that may be set, each with the one value type accepted for it. std::less<> lets
// a string_view be looked up without building a string.
const std::map<std::string, ValueType, std::less<>>& known_preferences() {
    static const auto* table = new std::map<std::string, ValueType, std::less<>>{
        {"browser.confirm_to_quit", ValueType::boolean},
        {"performance_tuning.battery_saver_mode.state", ValueType::integer},
        {"session.restore_on_startup", ValueType::integer},
        {"download_bubble.partial_view_enabled", ValueType::boolean},
        {"download.prompt_for_download", ValueType::boolean},
    };
    return *table;
}

// Needs a non-null value. A type without a case becomes JSON null; set_preference runs
// check_preference first, which lets through just the types listed in known_preferences.
Json value_to_json(const RefPtr<Value>& value) {
    switch (value->type()) {
        case ValueType::boolean: return value->get_bool();
        case ValueType::integer: return value->get_int();
        case ValueType::real: return value->get_double();
        case ValueType::string: return value->get_string();
        default: return nullptr;
    }
}

// Creates `path` and its missing parents with mode 0700; an existing folder is
// taken as it is.
Result<void> create_private_folder(const std::filesystem::path& path) {
    std::error_code ec;
    // Ends the recursion at the deepest folder that exists: for /a/b/c with /a present, /a/b is
    // made first and then /a/b/c, both with mode 0700, while /a keeps its mode.
    if (std::filesystem::is_directory(path, ec)) return {};
    // The comparison stops the recursion at "/", whose parent path is itself.
    if (path.has_parent_path() && path.parent_path() != path) BC_TRY(create_private_folder(path.parent_path()));
    // EEXIST counts as success, because another thread or process may have made the folder since
    // the test above.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("failed to create {}: {}", path.string(), std::generic_category().message(errno));
    }
    return {};
}

// Why `folder` cannot be a profile folder under `root`; empty when it can.
std::string refuse_profile_folder(const std::filesystem::path& root, const std::filesystem::path& folder) {
    // The checks run from cheap to costly, and the text of the first one that fails is returned.
    // The file system is touched just by the walk at the end.
    if (folder.empty()) return "an in-memory request context is not supported";
    if (!folder.is_absolute()) return fmt::format("the cache path {} is not absolute", folder.string());
    // Looked for in the path as given: lexically_normal below folds ".." away, and with a link on
    // the way the folded path may name another folder than the one the system would open.
    for (const auto& part : folder) {
        if (part == "..") return fmt::format("the cache path {} holds \"..\"", folder.string());
    }
    const auto normal = folder.lexically_normal();
    const auto base = root.lexically_normal();
    auto rel = normal.lexically_relative(base);
    // With the root /data/p, the folder /data/p/x gives "x" and passes, /data/q gives "../q" and
    // is refused by its first part, and the root itself gives "." and is refused as well.
    if (root.empty() || rel.empty() || rel == "." || *rel.begin() == "..") {
        return fmt::format("the cache path {} lies outside the root cache path {}", folder.string(), root.string());
    }
    // No link on the way from the root down to the folder.
    std::filesystem::path walk = base;
    // The walk starts below the root, so the root may itself be reached through a link; just the
    // parts under it are examined.
    for (const auto& part : rel) {
        walk /= part;
        struct stat st {};
        // A part that does not exist yet ends the walk: nothing can lie below it, and
        // create_private_folder makes the rest later.
        if (::lstat(walk.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) return fmt::format("the cache path {} is a symbolic link", walk.string());
        if (!S_ISDIR(st.st_mode)) return fmt::format("the cache path {} is not a folder", walk.string());
    }
    return {};
}

}  // namespace

// ---- EngineCore -----------------------------------------------------------------

void EngineCore::post(runtime::Task task) const { (void)loop->post(task); }

// The loop's answer is discarded, so a caller gets no word when the task is refused and must not
// depend on its running.
void EngineCore::post_delayed(runtime::Task task, std::chrono::milliseconds delay) const {
    (void)loop->post_delayed(task, delay);
}

// Runs a blocking job on a thread of its own and keeps the thread for a later join. False means
// that no thread could be made and the job will not run, so the caller has to deal with its work
// itself.
bool EngineCore::run_job(std::string name, runtime::Task job) {
    // Joins the threads of jobs already over, so the list does not grow with every job of a long
    // session.
    reap_jobs(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = runtime::spawn_named_thread(std::move(name), [job = std::move(job), done]() mutable {
        job();
        // Set after the job returned, so joining a thread whose flag is true waits for no more
        // than the thread's own exit.
        done->store(true);
    });
    if (!thread) return false;
    // The job may be over before it is listed. The flag is shared, so the next reap still sees it.
    std::lock_guard lock(jobs_mutex);
    jobs.emplace_back(done, std::move(*thread));
    return true;
}

// With `all` false, just finished jobs are joined and the call is short. With true, it waits for
// running jobs too, as shutdown() needs before the core may go.
void EngineCore::reap_jobs(bool all) {
    std::vector<runtime::NamedThread> finished;
    {
        std::lock_guard lock(jobs_mutex);
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (all || it->first->load()) {
                finished.push_back(std::move(it->second));
                it = jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined after the lock is released: a job can run for long, and run_job on another thread
    // would otherwise wait for it.
    for (auto& t : finished) t.join();
}

// Gives the one Profile of a folder, made on first use. Later calls return the same object, so the
// settings of the first call stay in force and those passed later are not looked at.
std::shared_ptr<Profile> EngineCore::profile_for(const std::filesystem::path& folder,
                                                 const RequestContextSettings& context_settings) {
    // The folder is compared as a path, not resolved on disk. Callers pass it lexically
    // normalised, and every lookup in this map must do the same or it misses the entry.
    auto& slot = profiles[folder];
    if (!slot) {
        slot = std::make_shared<Profile>();
        slot->core = this;
        slot->folder = folder;
        slot->settings = context_settings;
        // Read once, when the Profile is made; from then on the copy in memory is what counts. A
        // record that cannot be read leaves an empty one and the profile still works.
        if (auto record = ProfileRecord::load(folder)) {
            slot->record = std::move(*record);
        } else {
            log::warn(k_log, "profile record of {} ignored: {}", folder.string(), record.error().to_string());
        }
    }
    return slot;
}

// ---- Profile: the process -------------------------------------------------------

void Profile::send(std::string_view method, Json params, std::optional<std::string> session,
                   std::function<void(DevToolsResult)> on_reply, std::optional<std::chrono::milliseconds> timeout) {
    // Without a process the command is dropped and on_reply is not called, so a caller must not
    // wait for an answer that it needs in order to go on.
    if (!connection || state == State::idle) return;
    ReplyHandler handler;
    if (on_reply) {
        // The reply arrives off the loop's thread and takes a second hop: the handler just posts,
        // and on_reply runs on the loop, where profile state may be touched. The weak pointer
        // keeps a waiting reply from holding the profile alive.
        std::weak_ptr<Profile> weak = weak_from_this();
        const auto gen = generation;
        handler = [weak, gen, on_reply = std::move(on_reply), loop = core->loop](DevToolsResult result) mutable {
            runtime::Task task = [weak, gen, on_reply = std::move(on_reply), result = std::move(result)]() mutable {
                auto self = weak.lock();
                // Compared when the task runs, not when the reply arrives, since the process may
                // have ended while the task was queued.
                if (self && self->generation == gen) on_reply(std::move(result));
            };
            (void)loop->post(task);
        };
    }
    (void)connection->send(method, std::move(params), std::move(session), std::move(handler), timeout);
}

// Sends Target.createTarget and counts it until its answer is in, so the profile knows how many
// new targets it still has to expect.
void Profile::send_creation(Json params, std::function<void(DevToolsResult)> on_reply,
                            std::optional<std::chrono::milliseconds> timeout) {
    if (!connection || state == State::idle) return;
    ++creations_unanswered;
    // Replies of an ended process are dropped; its end sets the count to 0.
    send(
        "Target.createTarget", std::move(params), std::nullopt,
        [this, on_reply = std::move(on_reply)](DevToolsResult result) {
            // Capturing `this` holds because send calls back just while the profile exists and its
            // generation is unchanged. The count falls before on_reply runs, so on_reply sees the
            // other creations alone.
            if (creations_unanswered > 0) --creations_unanswered;
            on_reply(std::move(result));
        },
        timeout);
}

// Replaces the connection and the slot through which other holders reach it. The old slot is
// emptied under its mutex and a new process gets a slot of its own, so whoever kept the old one
// finds null and cannot reach the next process by mistake.
void Profile::set_connection(DevToolsConnection* to) {
    if (connection) {
        std::lock_guard lock(slot->mutex);
        slot->connection = nullptr;
    }
    connection = to;
    if (to) {
        slot = std::make_shared<ConnectionSlot>();
        slot->connection = to;
    }
}

namespace {

// What the profile's process tells: its events (page messages bounded per
// browser before they queue), pass-through replies and its end, each posted
// to the engine's loop for this generation.
DevToolsConnection::Handlers profile_process_handlers(Profile& profile, std::uint64_t gen) {
    // Weak, because the connection holds these handlers and the profile owns the connection; a
    // strong pointer would keep both alive for ever.
    std::weak_ptr<Profile> weak = profile.weak_from_this();
    auto loop = profile.core->loop;
    DevToolsConnection::Handlers handlers;
    // messenger channel: page messages bounded per browser before they queue.
    auto gate =
        std::make_shared<PageMessageGate>(k_max_waiting_page_messages, k_max_waiting_page_bytes, k_max_page_message);
    // Nothing here reads a page's console; a busy web app logs a lot, and
    // each line would be read and wake the UI thread for nothing.
    handlers.ignored_events = {"Runtime.consoleAPICalled"};
    // Runs before the event reaches the loop, so a flood of page messages is cut here, before it
    // can pile up in the loop's queue.
    handlers.on_event = [weak, gen, loop, gate, dropped = profile.core->dropped_page_messages](DevToolsEvent&& event) {
        if (event.method == "Runtime.consoleAPICalled") return;
        std::shared_ptr<void> ticket;
        if (event.method == "Runtime.bindingCalled" && event.params.value("name", "") == k_binding_name) {
            const auto payload = event.params.find("payload");
            // The payload's length in bytes is what the gate weighs; a missing payload or one that
            // is not a string weighs 0 but still has to be admitted.
            const std::size_t bytes = payload != event.params.end() && payload->is_string()
                                          ? payload->get_ref<const std::string&>().size()
                                          : 0;
            ticket = gate->admit(event.session_id, bytes);
            if (!ticket) {
                // Relaxed is enough for a plain counter that orders no other data.
                dropped->fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        // The task carries the ticket, so the ticket lives as long as the message waits and is let
        // go with the task, whether the loop runs it or refuses it.
        runtime::Task task = [weak, gen, event = std::move(event), ticket] {
            if (auto self = weak.lock()) self->on_event(gen, event);
        };
        (void)loop->post(task);
    };
    handlers.on_pass_through_reply = [weak, gen, loop](const Json& reply) {
        runtime::Task task = [weak, gen, reply] {
            if (auto self = weak.lock()) self->on_pass_through(gen, reply);
        };
        (void)loop->post(task);
    };
    handlers.on_end = [weak, gen, loop](const ChromiumEnd& end) {
        runtime::Task task = [weak, gen, end] {
            if (auto self = weak.lock()) self->on_end(gen, end);
        };
        (void)loop->post(task);
    };
    return handlers;
}

}  // namespace

// Starts the profile's process unless one is starting, running or stopping, so it may be called
// whenever a process is wanted. The outcome comes through on_started, which for an early failure
// runs before this call returns.
void Profile::ensure_started() {
    if (state != State::idle || core->shut_down.load()) return;
    state = State::starting;
    // Raised before anything is launched, so what is still queued from an earlier process no
    // longer matches.
    ++generation;
    const auto gen = generation;
    if (auto made = create_private_folder(folder); !made) {
        on_started(gen, fail(made.error()));
        return;
    }
    ChromiumLaunch launch;
    // Both are kept as members: on_started uses them to tell whether the browser with extensions
    // failed, and runs_on_wanted_binary compares the running binary with the wanted one.
    std::tie(binary, extensions_binary) = launch_binary();
    launch.binary = binary;
    launch.extensions = extensions_binary;
    // Each process measures its own binary's window strip.
    window_insets.reset();
    insets_measurer.reset();
    launch.user_data_dir = folder;
    launch.engine_log = core->engine_log;
    launch.log_severity = core->settings.log_severity;
    launch.switches = core->switches;
    launch.extra_arguments = core->settings.extra_arguments;
    launch.start_timeout = core->settings.start_timeout;

    std::weak_ptr<Profile> weak = weak_from_this();
    DevToolsConnection::Handlers handlers = profile_process_handlers(*this, gen);
    // A plain pointer will do for the job thread, because shutdown() joins the job threads through
    // reap_jobs(true).
    auto* engine_core = core;
    const bool started =
        core->run_job("chromium-start", [weak, gen, launch, handlers = std::move(handlers), engine_core]() mutable {
            // Opening blocks until Chromium answers, fails or times out, hence the separate
            // thread. The callback lets the start learn that the engine was shut down meanwhile.
            auto result = DevToolsConnection::open(launch, std::move(handlers),
                                                   [engine_core] { return engine_core->shut_down.load(); });
            // Shared between the task and this thread: if the loop refuses the task, the opened
            // connection is still in reach below and can be closed.
            auto shared = std::make_shared<Result<std::unique_ptr<DevToolsConnection>>>(std::move(result));
            runtime::Task task = [weak, gen, shared, engine_core] {
                if (auto self = weak.lock()) {
                    self->on_started(gen, std::move(*shared));
                } else if (*shared) {
                    (*shared)->get()->request_close(k_exit_grace);
                    // The profile died during the start. Its connection joins the stopping list,
                    // from which shutdown() takes it, since destroying it here would make the
                    // loop's thread wait for the process.
                    std::lock_guard lock(engine_core->graveyard_mutex);
                    engine_core->stopping.push_back(std::move(**shared));
                }
            };
            if (!engine_core->loop->post(task) && *shared) {
                // Shut down meanwhile: this thread closes what it opened.
                (*shared)->get()->close(k_exit_grace);
            }
        });
    if (!started) on_started(gen, fail("no thread to start Chromium on"));
}

// Second half of the start, on the loop. A failure either falls back to the plain binary or
// releases everybody who waits; a success installs the connection and sends the set-up commands,
// whose last reply leads to setup_done.
void Profile::on_started(std::uint64_t gen, Result<std::unique_ptr<DevToolsConnection>> result) {
    if (gen != generation) return;
    if (!result) {
        log::error(k_log, "Chromium for {} did not start: {}", folder.string(), result.error().to_string());
        // Set before the fallback below, since ensure_started does nothing unless the profile is
        // idle.
        state = State::idle;
        // The full browser failing leaves the profile on the shell without
        // its extensions, rather than without its tabs.
        if (extensions_binary && binary != core->settings.binary) {
            // This text makes wanted_binary_problem report a problem, so launch_binary picks the
            // plain binary on the next try. If that fails as well, extensions_binary is false and
            // the failure path runs, so there is no endless retry.
            extensions_start_error = fmt::format("{} did not start: {}", binary.string(), result.error().to_string());
            ensure_started();
            return;
        }
        // Moved out before the calls, because a handler may ask for a context again and so add to
        // init_handlers while the loop runs. The null context tells them that the start failed.
        auto handlers = std::move(init_handlers);
        init_handlers.clear();
        init_context.reset();
        for (auto& h : handlers) h->on_request_context_initialized(nullptr);
        // Browsers waiting for this process report their close.
        auto waiting = std::move(live);
        live.clear();
        // Walks the list moved out above, so finish_close may change `live` without disturbing the
        // loop.
        for (const auto& b : waiting) finish_close(b);
        when_ready.clear();
        return;
    }
    owned = std::move(*result);
    // Shutdown began while Chromium was starting. The connection goes to the list shutdown()
    // closes from instead of into the profile.
    if (core->shut_down.load()) {
        owned->request_close(k_exit_grace);
        std::lock_guard lock(core->graveyard_mutex);
        core->stopping.push_back(std::move(owned));
        return;
    }
    set_connection(owned.get());
    const auto& version = connection->version();
    log::info(k_log, "Chromium {} (protocol {}) runs for {} as pid {}", version.product, version.protocol_version,
              folder.string(), connection->pid());
    user_agent = version.user_agent;
    for (auto pos = user_agent.find("HeadlessChrome"); pos != std::string::npos;
         pos = user_agent.find("HeadlessChrome")) {
        // 14 is the length of "HeadlessChrome": "HeadlessChrome/1.2" becomes "Chrome/1.2". The new
        // text does not contain the old, so the loop ends.
        user_agent.replace(pos, 14, "Chrome");
    }
    // The set-up every process gets before its first browser.
    setup_pending = 0;
    // Sends one set-up command and counts it. A failed command is logged and still counts as
    // answered, so one refusal does not keep the profile from becoming ready.
    auto step = [this, gen](std::string_view method, Json params) {
        ++setup_pending;
        std::string name(method);
        send(method, std::move(params), std::nullopt, [this, gen, name](DevToolsResult r) {
            if (!r) log::warn(k_log, "{} failed on {}: {}", name, folder.string(), r.error().message);
            // Replies are posted to the loop and this function runs on it, so none is handled
            // until it has returned. The count therefore cannot reach 0 between two steps.
            if (--setup_pending == 0) setup_done(gen);
        });
    };
    // Brings the targetInfoChanged and targetDestroyed events on which title changes and the end
    // of browsers depend.
    step("Target.setDiscoverTargets", Json{{"discover", true}});
    // New targets stay paused until they are told to run, which leaves time to prepare them.
    // "flatten" puts a session id on each message, and on_event routes by that id.
    step("Target.setAutoAttach", Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    const auto staging = folder / k_staging_folder;
    // Partial files of a process that died: nothing resumes them.
    {
        std::error_code ec;
        // A missing folder gives an empty loop through the error code, as in a new profile. Each
        // entry has its own error code, so one that cannot be removed does not stop the others.
        for (const auto& entry : std::filesystem::directory_iterator(staging, ec)) {
            std::error_code gone;
            std::filesystem::remove_all(entry.path(), gone);
        }
    }
    if (auto made = create_private_folder(staging); !made) {
        log::warn(k_log, "no download staging folder: {}", made.error().to_string());
    }
    // "allowAndName" makes Chromium name each file by the download's guid, and
    // end_downloads_of_ended_process finds partial files by that name. The events it enables
    // arrive as Browser.download... in on_event.
    step("Browser.setDownloadBehavior",
         Json{{"behavior", "allowAndName"}, {"downloadPath", staging.string()}, {"eventsEnabled", true}});
    // Not counted in setup_pending: these commands go out ahead of any browser's, and a failed one
    // is just logged.
    for (const auto& [origin, types] : record.permissions) {
        for (const auto& [type, value] : types) apply_permission(origin, type, value);
    }
    // Puts back what stop() saved before the previous process closed.
    if (settings.persist_session_cookies) {
        if (auto cookies = load_session_cookies(folder); cookies && !cookies->empty()) {
            step("Storage.setCookies", Json{{"cookies", *cookies}});
        }
    }
    // Before the first browser, so its first page gets their content scripts.
    load_profile_extensions(*this, gen);
}

// Runs when the last set-up reply is in. The order matters: state first, then the contexts'
// handlers, then either a pending restart or the queued tasks.
void Profile::setup_done(std::uint64_t gen) {
    if (gen != generation || !connection) return;
    // Set before the handlers are called, so that a handler which opens a browser at once finds
    // the profile ready.
    state = State::ready;
    auto handlers = std::move(init_handlers);
    init_handlers.clear();
    RefPtr<RequestContext> context = init_context;
    // The stored context holds the profile and the profile holds the context; letting go of it
    // here breaks that ring.
    init_context.reset();
    for (auto& h : handlers) h->on_request_context_initialized(context);
    if (!restart_waiters.empty()) {
        // Asked to restart while it started: what waits for it goes to the next one.
        restart_when_empty();
        return;
    }
    // Reached just without a pending restart. Otherwise when_ready stays filled, and on_end hands
    // it to the next process.
    auto tasks = std::move(when_ready);
    when_ready.clear();
    for (auto& t : tasks) t();
    // Nothing may have been opened during the set-up, and then the idle countdown starts here.
    check_idle();
}

// Sends a site's setting to the running process, one command per descriptor of the type. `applied`
// runs once after the last reply, failed replies included; if the process ends first the replies
// are dropped and it does not run.
void Profile::apply_permission(const std::string& origin, int type, int value, std::function<void()> applied) {
    const auto* row = permission_type(type);
    if (!row) {
        if (applied) applied();
        return;
    }
    // Type 5 is the notifications row of the table; the notification code is told before the
    // change is sent.
    if (type == 5) notification_permission_changed(*this);
    // The protocol has no "back to default", so the type's own default is set explicitly: allow
    // for type 15, ask for the others in the table.
    if (value == kContentSettingDefault) value = row->default_value;
    // Shared by the replies of one call: type 32 starts at 3 and the third reply brings it to 0.
    auto left = std::make_shared<std::size_t>(row->descriptors.size());
    auto done = std::make_shared<std::function<void()>>(std::move(applied));
    for (const auto& descriptor : row->descriptors) {
        send("Browser.setPermission",
             Json{{"permission", descriptor}, {"setting", permission_setting(value)}, {"origin", origin}}, std::nullopt,
             [origin, type, left, done](DevToolsResult r) {
                 if (!r) {
                     log::warn(k_log, "permission {} for {} not set: {}", type, util::text::log_excerpt(origin),
                               r.error().message);
                 }
                 if (--*left == 0 && *done) (*done)();
             });
    }
}

// Records a site's setting, saves the record and applies it. False means that the input was
// refused and nothing changed; a save that fails is just logged, and the setting still counts for
// this run.
bool Profile::store_permission(const std::string& origin, int content_type, int value, std::function<void()> applied) {
    if (!permission_type(content_type) || value < kContentSettingDefault || value > kContentSettingAsk) {
        return false;
    }
    if (origin.empty()) return false;
    auto& types = record.permissions[origin];
    // Default is stored as the absence of an entry, and an origin without entries is removed, so
    // site_permissions can tell "never set" from "set to ask".
    if (value == kContentSettingDefault) {
        types.erase(content_type);
        // When the origin is erased the reference `types` dangles, so nothing below may use it.
        if (types.empty()) record.permissions.erase(origin);
    } else {
        types[content_type] = value;
    }
    if (auto made = create_private_folder(folder); made) {
        if (auto saved = record.save(folder); !saved) {
            log::warn(k_log, "site permissions of {} not saved: {}", folder.string(), saved.error().to_string());
        }
    }
    // The start reads the record changed above, so there is nothing to send. `applied` runs at
    // once here, before the new process has the setting.
    if (state == Profile::State::idle) {
        ensure_started();  // applied at its set-up
        if (applied) applied();
    } else {
        apply_permission(origin, content_type, value, std::move(applied));
    }
    return true;
}

// Asks the process to close and returns at once; on_end does the rest when the process is gone. A
// second call while stopping has no effect, so the first grace stands.
void Profile::stop(std::chrono::milliseconds grace) {
    if (!connection || state == State::stopping) return;
    state = State::stopping;
    if (!settings.persist_session_cookies) {
        connection->request_close(grace);
        return;
    }
    // Chromium keeps no session cookie across a restart: they are saved first
    // (on the process's thread), then the close goes.
    auto dir = folder;
    auto* c = connection;
    // Counts saves under way. shutdown() waits for it to fall to 0, and the handler holds its own
    // reference, so the counter outlives the profile if need be.
    auto pending = core->cookie_saves;
    pending->fetch_add(1);
    // Goes straight to the connection rather than through Profile::send: shutdown() raises the
    // generation and stops the loop, and either would drop the reply, and with it both the cookies
    // and the close.
    auto sent = connection->send(
        "Storage.getCookies", nullptr, std::nullopt,
        [dir, c, grace, pending](DevToolsResult r) {
            if (r) {
                if (auto saved = save_session_cookies(dir, (*r)["cookies"]); !saved) {
                    log::warn(k_log, "session cookies of {} not kept: {}", dir.string(), saved.error().to_string());
                }
            } else {
                log::warn(k_log, "session cookies of {} not read: {}", dir.string(), r.error().message);
            }
            pending->fetch_sub(1);
            // The close is asked for whether the cookies were saved or not. With the 500 ms limit
            // on the request, a process that does not answer delays its close by no more than
            // that.
            c->request_close(grace);
        },
        std::chrono::milliseconds(500));
    // The request did not go out, so the count is taken back and the close is asked for here.
    if (!sent) {
        pending->fetch_sub(1);
        connection->request_close(grace);
    }
}

// Which binary the profile should run on now, and whether that is the one with extensions. Worked
// out afresh on each call, so it can differ from `binary`, which is what the current process was
// started with.
std::pair<std::filesystem::path, bool> Profile::wanted_binary() const {
    if (core->settings.extensions && profile_extensions::has_installed(folder)) {
        return {core->settings.extensions_binary, true};
    }
    return {core->settings.binary, false};
}

std::string Profile::wanted_binary_problem() const {
    const auto [wanted, extensions] = wanted_binary();
    // A recorded failed start weighs more than the file check: the file may exist and be
    // executable and still not come up.
    if (extensions && !extensions_start_error.empty()) return extensions_start_error;
    return unrunnable(wanted);
}

// The binary a start uses: the wanted one, or the plain one when the browser with extensions is
// known to have a problem. The plain binary is not checked here; if it cannot run, the start
// itself fails.
std::pair<std::filesystem::path, bool> Profile::launch_binary() const {
    auto wanted = wanted_binary();
    if (!wanted.second) return wanted;
    const auto why = wanted_binary_problem();
    if (why.empty()) return wanted;
    log::error(k_log, "Chromium for {} starts on {} without its extensions: {}", folder.string(),
               core->settings.binary.string(), why);
    return {core->settings.binary, false};
}

// Carries out a requested restart once no browser of this process is left, and does nothing in any
// other case, so it may be called after each change that could have emptied the profile.
void Profile::restart_when_empty() {
    if (restart_waiters.empty() || state != State::ready) return;
    // Browsers asked for since the restart was wait for the next process
    // (generation 0); those of this process must be gone first.
    for (const auto& b : live) {
        if (b->generation != 0) return;
    }
    log::info(k_log, "restarting the Chromium of {} on {}", folder.string(), wanted_binary().first.string());
    // Just stops. on_end starts the next process if tasks or browsers wait for one, and answers
    // the restart waiters.
    stop(k_idle_grace);
}

// The timer's way out when browsers stay open too long: the current process goes on, and the
// callers hear false.
void Profile::give_up_restart() {
    // Emptied before the tasks and callbacks run, so that nothing they do finds a restart still
    // pending, and one of them may ask for a new restart.
    auto waiters = std::exchange(restart_waiters, {});
    log::warn(k_log, "the Chromium of {} was not restarted: its browsers did not close within {} ms", folder.string(),
              core->settings.restart_wait.count());
    // Tasks held back for the next process run on the present one. If the profile is not ready,
    // they stay queued for setup_done or on_end.
    if (state == State::ready) {
        auto tasks = std::exchange(when_ready, {});
        for (auto& t : tasks) t();
    }
    for (auto& w : waiters) w(false);
}

namespace {

// Each running download hears once that it ended, before its browser
// reports its close; its partial file goes at the next start.
void end_downloads_of_ended_process(Profile& profile) {
    // Taken out of the profile first, so a report that looks at the profile's downloads finds none
    // of the ended process.
    auto ended = std::move(profile.downloads);
    profile.downloads.clear();
    for (auto& [guid, d] : ended) {
        bool running = false;
        bool cancelled = false;
        {
            std::lock_guard lock(d->mutex);
            // A download marked as moving is left alone here, both its flags and its file.
            running = !d->complete && !d->canceled && !d->interrupted && !d->moving;
            if (running) {
                // One still waiting for its target has no place to end in
                // but cancelled.
                (d->target ? d->interrupted : d->canceled) = true;
                d->end_time = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() +
                              11644473600000000;
            }
            cancelled = d->canceled;
        }
        // Reported after the mutex is released, so the report may take the same mutex to read the
        // download.
        if (running) report_download_ended(profile, d);
        // A cancel the process did not live to carry out keeps nothing
        // either: nobody writes its file any more.
        if (cancelled && !d->moving) {
            std::error_code ec;
            const auto partial = profile.folder / k_staging_folder / guid;
            // The file may lie under the bare guid or with the ".crdownload" ending; both are
            // tried, and a missing one is no error.
            std::filesystem::remove(partial, ec);
            std::filesystem::remove(partial.string() + ".crdownload", ec);
        }
    }
}

}  // namespace

// Takes down everything that belonged to the ended process, tells those who waited on it, and
// starts a new process when work is left. The tables are cleared before any callback runs, because
// a callback may turn to the profile again.
void Profile::on_end(std::uint64_t gen, const ChromiumEnd& end) {
    if (gen != generation) return;
    if (end.crashed()) {
        log::error(k_log, "Chromium for {} ended: {}", folder.string(), end.reason);
    } else {
        log::info(k_log, "Chromium for {} stopped", folder.string());
    }
    state = State::idle;
    set_connection(nullptr);
    ++generation;  // late replies and events of that process are dropped
    if (owned) {
        // Reaped already: destroying it only joins its thread.
        owned.reset();
    }
    // From here to close_pump_armed: tables and flags whose ids belong to the ended process. An
    // entry left behind would point at a session or target that the next process does not know.
    by_session.clear();
    by_app_session.clear();
    by_target.clear();
    unclaimed.clear();
    creations_unanswered = 0;
    first_page.clear();
    helper_targets.clear();
    drop_icon_page();
    extensions_process_ended(*this);
    refused_sessions.clear();
    paused_popups.clear();
    deferred_closes.clear();
    deferred_closes_armed = false;
    close_queue.clear();
    refused_close_queue.clear();
    close_in_flight.clear();
    close_pump_armed = false;
    end_downloads_of_ended_process(*this);
    auto handlers = std::move(init_handlers);
    init_handlers.clear();
    init_context.reset();
    // A context whose process ended before it was ready hears of it through null, as after a
    // failed start.
    for (auto& h : handlers) h->on_request_context_initialized(nullptr);
    // Every browser that lived in the process reports its close; those still
    // waiting for a process get a new one.
    std::vector<std::shared_ptr<BrowserState>> gone, waiting;
    // Generation 0 marks a browser not yet placed in a process. For example, with one browser of
    // generation 3 and one of 0, the first is closed and the second makes a new process start
    // below.
    for (const auto& b : live) (b->generation == 0 ? waiting : gone).push_back(b);
    for (const auto& b : gone) finish_close(b);
    // Held aside while the profile may be deleted, then put back, so the queued work runs in the
    // process started afterwards.
    auto tasks = std::move(when_ready);
    when_ready.clear();
    if (!delete_waiters.empty()) {
        std::error_code ec;
        // Done here rather than in delete_profile because Chromium writes to the folder until it
        // ends.
        std::filesystem::remove_all(folder, ec);
        if (ec) log::error(k_log, "failed to delete the profile {}: {}", folder.string(), ec.message());
        // Without this the next save would write the deleted profile's permissions and preferences
        // back to disk.
        record = ProfileRecord{};
        auto waiters = std::move(delete_waiters);
        delete_waiters.clear();
        for (auto& w : waiters) w->on_profile_deleted(folder.string(), !ec);
    }
    if (!tasks.empty() || !waiting.empty()) {
        when_ready = std::move(tasks);
        ensure_started();
    }
    if (!restart_waiters.empty()) {
        // Makes the restart timer's token stale, so give_up_restart does not run for a restart
        // that was carried out.
        ++restart_token;
        auto waiters = std::exchange(restart_waiters, {});
        // True tells that the old process is gone. A new one may still be starting, or may not
        // have been needed yet.
        for (auto& w : waiters) w(true);
    }
}

// Starts the countdown to an idle stop when the profile is ready and holds neither browsers nor
// helper targets.
void Profile::check_idle() {
    if (state != State::ready || !live.empty() || !helper_targets.empty()) return;
    // Counted from when the profile became idle: the closed targets' late
    // events must not start the count again.
    if (idle_armed == std::pair{idle_token, generation}) return;
    // A new number for each countdown. A timer whose number is no longer current does nothing, so
    // a countdown is called off by raising idle_token.
    const auto token = ++idle_token;
    idle_armed = std::pair{token, generation};
    // Nothing of the profile is open: Chromium gives back what it keeps of
    // the closed pages (its allocators' free pages, its pools and caches)
    // rather than hold it while it idles.
    send("Memory.simulatePressureNotification", Json{{"level", "critical"}}, std::nullopt);
    std::weak_ptr<Profile> weak = weak_from_this();
    core->post_delayed(
        [weak, token] {
            auto self = weak.lock();
            // Tested again when the timer fires, since a browser may have opened or the process
            // may have stopped in between.
            if (!self || self->idle_token != token || !self->live.empty() || self->state != State::ready) return;
            log::info(k_log, "stopping the idle Chromium of {}", self->folder.string());
            self->stop(k_idle_grace);
        },
        core->settings.idle_stop);
}

// Takes the answer to a DevTools call that the system sent on a browser's own session: first the
// bookkeeping for input and history calls, then the observers.
void Profile::on_pass_through(std::uint64_t gen, const Json& reply) {
    if (gen != generation) return;
    auto it = by_app_session.find(reply.value("sessionId", ""));
    if (it == by_app_session.end()) return;
    auto state = it->second;
    const int id = reply.value("id", 0);
    // input_calls maps the id of a call to its method name, which is what the log line shows.
    if (auto call = state->input_calls.find(id); call != state->input_calls.end()) {
        if (const auto error = reply.find("error"); error != reply.end()) {
            // A page that keeps sending what Chromium refuses does not fill the log.
            if (++state->refused_input < k_max_logged_refused_input) {
                log::warn(k_log, "browser {}: Chromium refused {}: {}", state->id, call->second,
                          util::text::log_excerpt(error->is_object() ? error->value("message", "") : std::string(),
                                                  256));
            } else if (state->refused_input == k_max_logged_refused_input) {
                log::warn(k_log, "browser {}: Chromium refused {}: {}; later refusals of this tab are not logged",
                          state->id, call->second,
                          util::text::log_excerpt(error->is_object() ? error->value("message", "") : std::string(),
                                                  256));
            }
        }
        // Erased after logging, which still reads the method name through `call`. The key handling
        // then learns whether Chromium accepted the call.
        state->input_calls.erase(call);
        key_call_answered(*this, state, id, !reply.contains("error"));
    }
    if (state->history_calls.erase(id) > 0) {
        // Its result may be read as the history having changed: the cache
        // is read again first.
        std::weak_ptr<BrowserState> weak = state;
        refresh_history(*this, state, [this, weak, reply] {
            if (auto s = weak.lock(); s && !s->closed) deliver_pass_through(s, reply);
        });
        return;
    }
    deliver_pass_through(state, reply);
}

// Gives one reply to each observer of the browser: first as raw text, then, unless the observer
// took that, as id, success flag and payload.
void Profile::deliver_pass_through(const std::shared_ptr<BrowserState>& state, const Json& reply) {
    auto browser = browser_facade(core->shared_from_this(), state);
    Json raw = reply;
    // The session id is the engine's own routing detail and is removed before observers see the
    // message.
    raw.erase("sessionId");
    const std::string text = json::dump(raw);
    const int id = reply.value("id", 0);
    // A reply with "result" is a success and its result is the payload; otherwise the payload is
    // the error object, or {} when the reply holds neither.
    const bool success = reply.contains("result");
    const std::string payload = json::dump(success ? reply["result"] : reply.value("error", Json::object()));
    // A copy, since an observer may add or remove observers while it is called.
    auto observers = state->observers;
    for (auto& [oid, o] : observers) {
        if (o->on_dev_tools_message(browser, text)) continue;
        o->on_dev_tools_method_result(browser, id, success, payload);
    }
}

namespace {

// A target went: its browser, if one was made for it and reported (or
// closed by us), ends its close.
void target_gone(Profile& profile, const DevToolsEvent& event) {
    // The browser is sought by session first and by target id if that fails, because a detach
    // names its session and a destroyed target has just its target id.
    std::shared_ptr<BrowserState> state;
    if (auto s = event.params.find("sessionId"); s != event.params.end() && s->is_string()) {
        if (auto it = profile.by_session.find(s->get<std::string>()); it != profile.by_session.end())
            state = it->second;
        forget_notification_session(profile, s->get<std::string>());
    }
    if (auto t = event.params.find("targetId"); !state && t != event.params.end() && t->is_string()) {
        if (auto it = profile.by_target.find(t->get<std::string>()); it != profile.by_target.end()) state = it->second;
        profile.helper_targets.erase(t->get<std::string>());
    }
    // A detach alone does not mean that the target is gone, so a queued close counts as done just
    // on targetDestroyed.
    if (event.method == "Target.targetDestroyed") profile.close_done(event.params.value("targetId", ""));
    extension_target_gone(profile, event.params.value("targetId", ""), event.params.value("sessionId", ""));
    // One still being created ends here only when we closed it.
    if (state && (state->created_reported || state->closing)) profile.finish_close(state);
    // Last, after the browser or helper was removed, so that the profile is seen to be empty if
    // this was the last one.
    profile.check_idle();
}

// A helper target of start_download: the attachment header is added, and
// an error answer is no download (failed, and announced as an interrupted one).
void helper_download_paused(Profile& profile, const DevToolsEvent& event) {
    const int code = event.params.value("responseStatusCode", 200);
    const bool network_error = event.params.contains("responseErrorReason");
    // Codes from 200 to 399 go on as a download. A 404 is failed here, so its error page is not
    // saved as the file.
    if (network_error || code < 200 || code >= 400) {
        // A network error goes on as it is: a cut body is one the
        // download resumes by itself, which a "Failed" would forbid.
        if (network_error) {
            profile.send("Fetch.continueRequest", Json{{"requestId", event.params.value("requestId", "")}},
                         event.session_id);
        } else {
            profile.send("Fetch.failRequest",
                         Json{{"requestId", event.params.value("requestId", "")}, {"errorReason", "Failed"}},
                         event.session_id);
        }
        for (auto it = profile.helper_targets.begin(); it != profile.helper_targets.end(); ++it) {
            // A helper whose download has begun is passed over: a later failure belongs to that
            // download, which reports it itself.
            if (it->second.session != event.session_id || it->second.downloading) continue;
            // Copied before the erase, which destroys the entry; the requester and the URL are
            // needed for the announcement. The break below keeps the erased iterator from being
            // advanced.
            auto helper = it->second;
            const std::string target = it->first;
            profile.helper_targets.erase(it);
            profile.send("Target.closeTarget", Json{{"targetId", target}}, std::nullopt);
            if (network_error) {
                log::warn(k_log, "start_download: the request failed ({}); no download",
                          event.params.value("responseErrorReason", ""));
            } else {
                log::warn(k_log, "start_download: the server answered {}; no download", code);
            }
            announce_failed_download(profile, helper.requester, helper.url);
            // The helper may have been the last thing open in the profile.
            profile.check_idle();
            break;
        }
        return;
    }
    Json headers = event.params.value("responseHeaders", Json::array());
    // A second Content-Disposition would fail the response
    // (ERR_RESPONSE_HEADERS_MULTIPLE_CONTENT_DISPOSITION): an attachment
    // stays as it is, anything else becomes one.
    bool attachment = false;
    for (auto& header : headers) {
        // Header names are compared without regard to case, as HTTP defines them.
        if (!header.is_object() || ascii_lowered(header.value("name", "")) != "content-disposition") continue;
        std::string value = header.value("value", "");
        if (!ascii_lowered(value).starts_with("attachment")) {
            const auto semicolon = value.find(';');
            // Keeps the parameters, and with them the file name: inline; filename="a.pdf" becomes
            // attachment; filename="a.pdf", and a bare inline becomes attachment.
            value = semicolon == std::string::npos ? "attachment" : "attachment" + value.substr(semicolon);
            header["value"] = value;
        }
        attachment = true;
    }
    if (!attachment) headers.push_back(Json{{"name", "Content-Disposition"}, {"value", "attachment"}});
    // Chromium takes new headers only together with the status.
    Json params{{"requestId", event.params.value("requestId", "")},
                {"responseCode", event.params.value("responseStatusCode", 200)},
                {"responseHeaders", headers}};
    // The server's status text is passed on when there is one; an empty one is left out.
    if (auto text = event.params.find("responseStatusText");
        text != event.params.end() && text->is_string() && !text->get<std::string>().empty()) {
        params["responsePhrase"] = *text;
    }
    profile.send("Fetch.continueResponse", std::move(params), event.session_id, [](DevToolsResult r) {
        if (!r) log::warn(k_log, "a download of start_download was not made an attachment: {}", r.error().message);
    });
}

// An event of a browser's pass-through session (the system's own DevTools
// calls on it): every observer of the browser reads it. A screencast
// frame's picture goes on as the text Chromium wrote, neither parsed nor
// copied here.
void deliver_to_observers(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                          const DevToolsEvent& event) {
    auto browser = browser_facade(core, state);
    // A copy, since an observer may change the list while it is called.
    auto observers = state->observers;
    if (event.method == "Page.screencastFrame") {
        // A frame that cannot be read falls through to the general path below and still goes out
        // as an ordinary event.
        if (auto frame = read_screencast_frame(event.params)) {
            // Declared outside the branch because `text` may point into it for the whole loop.
            // Observers get a view that is good just for the length of the call.
            std::string whole;
            if (event.picture.text.empty()) {
                whole = json::dump(Json{{"method", event.method}, {"params", event.params}});
            } else {
                frame->data = event.picture.data();
            }
            const std::string_view text = event.picture.text.empty() ? std::string_view(whole) : event.picture.text;
            for (auto& [oid, o] : observers) {
                if (o->on_dev_tools_message(browser, text)) continue;
                o->on_screencast_frame(browser, *frame);
            }
            return;
        }
    }
    // Both texts are built once, then shared by the observers.
    const std::string text = json::dump(Json{{"method", event.method}, {"params", event.params}});
    const std::string params = json::dump(event.params);
    for (auto& [oid, o] : observers) {
        if (o->on_dev_tools_message(browser, text)) continue;
        o->on_dev_tools_event(browser, event.method, params);
    }
}
}  // namespace

// Routes each event by its session id. No id means the browser as a whole; then come the browsers'
// own sessions, the system's sessions on them, extensions, notification workers, and last refused
// pop-ups and download helpers. The first owner found takes the event, so the order decides who
// gets it.
void Profile::on_event(std::uint64_t gen, const DevToolsEvent& event) {
    if (gen != generation) return;
    if (event.session_id.empty()) {
        const auto& m = event.method;
        if (m == "Target.attachedToTarget") {
            on_attached(event.params);
        } else if (m == "Target.targetDestroyed" || m == "Target.detachedFromTarget") {
            target_gone(*this, event);
        } else if (m == "Target.targetInfoChanged") {
            const auto& info = event.params.value("targetInfo", Json::object());
            auto it = by_target.find(info.value("targetId", ""));
            // A browser whose creation has not been reported yet gets no title change, so its
            // client does not hear of a browser that it does not know.
            if (it != by_target.end() && it->second->created_reported) {
                auto state = it->second;
                std::string title(capped_title(info.value("title", "")));
                // The event also comes for changes other than the title, such as a new address, so
                // equal titles are filtered out here.
                if (title != state->title) {
                    state->title = title;
                    if (auto h = state->client ? state->client->get_display_handler() : nullptr) {
                        h->on_title_change(browser_facade(core->shared_from_this(), state), title);
                    }
                }
            }
        } else if (m.starts_with("Browser.download")) {
            download_event(event);
        }
        return;
    }
    if (auto it = by_session.find(event.session_id); it != by_session.end()) {
        // A copy: the event may close the browser, which erases this entry.
        const auto state = it->second;
        // An extension's pop-up is a browser too: its Escape and its size are the extension layer's.
        if (state->is_popup && extension_session_event(*this, event)) return;
        browser_event(state, event);
        return;
    }
    if (auto it = by_app_session.find(event.session_id); it != by_app_session.end()) {
        // A copy: an observer may close the browser, which erases this entry.
        const auto state = it->second;
        deliver_to_observers(core->shared_from_this(), state, event);
        return;
    }
    if (extension_session_event(*this, event)) return;
    if (notification_worker_event(*this, event)) return;
    // A refused pop-up on its way to its close: nothing of its page goes out.
    if (event.method == "Fetch.requestPaused" && !event.params.contains("responseStatusCode") &&
        !event.params.contains("responseErrorReason")) {
        // A paused request with neither a status nor an error reason is still before its response.
        // Failing it here keeps it off the network; one with either of them is a response and goes
        // to the download helper.
        fail_paused_request(event.params.value("requestId", ""), event.session_id);
        return;
    }
    // A helper target of start_download: add the attachment header.
    if (event.method == "Fetch.requestPaused") helper_download_paused(*this, event);
}

// ---- ChromiumContext ------------------------------------------------------------

ChromiumContext::ChromiumContext(std::shared_ptr<EngineCore> core, std::shared_ptr<Profile> profile)
    : m_count(core, &core->contexts), m_profile(std::move(profile)) {
    // Counts the contexts in use; the destructor of the last one may stop the process.
    ++m_profile->contexts;
}

// With the last context gone and no browser open, the process is stopped at once instead of after
// the idle time. During shutdown this is left to shutdown(), which closes every process itself.
ChromiumContext::~ChromiumContext() {
    if (--m_profile->contexts == 0 && m_profile->live.empty() && !m_count.core()->shut_down.load()) {
        m_profile->stop(k_idle_grace);
    }
}

// Shared by the per-profile and the global preferences. `error` is written just when the result is
// false; a null value is refused like one of the wrong type.
bool check_preference(std::string_view name, const RefPtr<Value>& value, std::string& error) {
    auto it = known_preferences().find(name);
    if (it == known_preferences().end()) {
        error = fmt::format("Trying to set an unknown preference: {}", name);
        return false;
    }
    if (!value || value->type() != it->second) {
        error = fmt::format("preference {} expects a {}", name, value_type_name(it->second));
        return false;
    }
    return true;
}

bool ChromiumContext::has_preference(std::string_view name) { return known_preferences().contains(name); }

// Stores the value in the profile's record and writes that to disk. Nothing is sent to a running
// process from here.
bool ChromiumContext::set_preference(std::string_view name, const RefPtr<Value>& value, std::string& error) {
    if (!check_preference(name, value, error)) return false;
    m_profile->record.preferences[std::string(name)] = value_to_json(value);
    if (auto made = create_private_folder(m_profile->folder); !made) {
        error = made.error().to_string();
        return false;
    }
    if (auto saved = m_profile->record.save(m_profile->folder); !saved) {
        error = saved.error().to_string();
        return false;
    }
    return true;
}

bool ChromiumContext::set_content_setting(std::string_view requesting_url, std::string_view top_level_url,
                                          int content_type, int value) {
    (void)top_level_url;
    // A setting is kept per requesting origin alone. An address without an origin gives an empty
    // string, which store_permission refuses.
    return m_profile->store_permission(url_origin(requesting_url), content_type, value);
}

// One dictionary per row of the table, recorded or not, so the reader gets the full list with
// defaults filled in. An address that is neither http nor https gives an empty list.
RefPtr<Value> ChromiumContext::site_permissions(std::string_view url) {
    Value::List list;
    if (!is_web_url(url)) return Value::make_list(std::move(list));
    const std::string origin = url_origin(url);
    const auto recorded = m_profile->record.permissions.find(origin);
    for (const auto& row : permission_types()) {
        // Optional, to keep "set to ask" apart from "not set": both may show the value ask, but
        // just the second has is_default true.
        std::optional<int> set;
        if (recorded != m_profile->record.permissions.end()) {
            if (auto it = recorded->second.find(row.type); it != recorded->second.end()) set = it->second;
        }
        Value::Dictionary d;
        d["type"] = Value::make_int(row.type);
        d["value"] = Value::make_int(set.value_or(row.default_value));
        d["is_default"] = Value::make_bool(!set);
        d["is_managed"] = Value::make_bool(false);
        d["is_embargoed"] = Value::make_bool(false);
        list.push_back(Value::make_dictionary(std::move(d)));
    }
    return Value::make_list(std::move(list));
}

bool ChromiumContext::reset_site_permissions(std::string_view url) {
    const std::string origin = url_origin(url);
    auto it = m_profile->record.permissions.find(origin);
    // Nothing recorded means that the site is at its defaults already, which counts as success.
    if (it == m_profile->record.permissions.end()) return true;
    // Browser.resetPermissions would wipe every origin: each recorded type
    // goes back to its default instead.
    auto types = std::move(it->second);
    // The types were moved out above because this erase destroys the entry; they are still needed
    // to reset the running process.
    m_profile->record.permissions.erase(it);
    if (auto saved = m_profile->record.save(m_profile->folder); !saved) {
        log::warn(k_log, "site permissions of {} not saved: {}", m_profile->folder.string(), saved.error().to_string());
    }
    for (const auto& [type, value] : types) m_profile->apply_permission(origin, type, kContentSettingDefault);
    return true;
}

// ---- the managers ---------------------------------------------------------------

namespace {

// Preferences that belong to no profile. They live in the core's memory, so each object made from
// the same core sees the same values, and they are gone when the engine is.
class GlobalPreferences final : public PreferenceManager {
public:
    explicit GlobalPreferences(std::shared_ptr<EngineCore> core) : m_count(std::move(core)) {}
    bool has_preference(std::string_view name) override { return known_preferences().contains(name); }
    bool set_preference(std::string_view name, const RefPtr<Value>& value, std::string& error) override {
        if (!check_preference(name, value, error)) return false;
        // Stored as a copy, so a later change to the caller's value does not change the
        // preference.
        auto copy = Value::make();
        switch (value->type()) {
            case ValueType::boolean: copy->set_bool(value->get_bool()); break;
            case ValueType::integer: copy->set_int(value->get_int()); break;
            // Not reached today, since known_preferences lists booleans and integers alone. A
            // preference of another type needs a case here, or an empty value is stored.
            default: break;
        }
        m_count.core()->global_prefs[std::string(name)] = copy;
        return true;
    }

private:
    LiveCount m_count;
};

// Works on profiles by path. Lookups normalise the path as request_context_create_context does for
// the map's keys; a path spelled otherwise would look like an unknown profile.
class ChromiumProfiles final : public ProfileManager {
public:
    explicit ChromiumProfiles(std::shared_ptr<EngineCore> core) : m_count(std::move(core)) {}
    void delete_profile(std::string_view path, RefPtr<ProfileDeleteCallback> callback) override {
        if (!callback) return;
        const auto& core = m_count.core();
        const std::filesystem::path folder(path);
        std::string why;
        const auto root = core->settings.root_cache_path.lexically_normal();
        struct stat st {};
        bool has_dots = false;
        // Looked for in the path as given, because normalising removes these parts.
        for (const auto& part : folder) has_dots = has_dots || part == ".." || part == ".";
        if (has_dots || !folder.is_absolute() || folder.lexically_normal().parent_path() != root) {
            why = fmt::format("{} is not a folder directly under {}", folder.string(), root.string());
        } else if (::lstat(folder.c_str(), &st) != 0) {
            why = fmt::format("{} does not exist", folder.string());
        } else if (S_ISLNK(st.st_mode)) {
            why = fmt::format("{} is a symbolic link", folder.string());
        } else if (!S_ISDIR(st.st_mode)) {
            why = fmt::format("{} is not a folder", folder.string());
        }
        if (!why.empty()) {
            log::error(k_log, "refused to delete a profile: {}", why);
            // Posted rather than called, so the callback runs after this function has returned, as
            // it does for a deletion that has to wait for a process.
            core->post([callback, p = std::string(path)] { callback->on_profile_deleted(p, false); });
            return;
        }
        auto it = core->profiles.find(folder.lexically_normal());
        if (it != core->profiles.end() && it->second->connection) {
            auto profile = it->second;
            // The folder is removed and the callback answered in on_end, once the process has
            // stopped writing to it.
            profile->delete_waiters.push_back(callback);
            // Work still queued would make on_end start a new process in the folder just deleted.
            profile->when_ready.clear();
            profile->stop(k_idle_grace);
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (ec) log::error(k_log, "failed to delete the profile {}: {}", folder.string(), ec.message());
        // A Profile object may exist without a process. Its record is emptied too, so the old
        // settings are not saved into a new folder.
        if (it != core->profiles.end()) it->second->record = ProfileRecord{};
        core->post([callback, p = std::string(path), ok = !ec] { callback->on_profile_deleted(p, ok); });
    }

    // Tells whether a restart would change anything. A profile that the engine has not seen has no
    // process, so the answer is true.
    bool runs_on_wanted_binary(std::string_view path) override {
        const auto& core = m_count.core();
        auto it = core->profiles.find(std::filesystem::path(path).lexically_normal());
        if (it == core->profiles.end()) return true;
        const auto& profile = it->second;
        // No process (or one on its way out): the next one starts where it should.
        if (profile->state == Profile::State::idle || profile->state == Profile::State::stopping) return true;
        return profile->binary == profile->wanted_binary().first;
    }

    std::string wanted_binary_problem(std::string_view path) override {
        const auto& core = m_count.core();
        auto it = core->profiles.find(std::filesystem::path(path).lexically_normal());
        return it == core->profiles.end() ? std::string() : it->second->wanted_binary_problem();
    }

    // Asks for a restart and reports through `done`: true when the old process is gone, false when
    // its browsers stayed open past restart_wait.
    void restart_on_wanted_binary(std::string_view path, std::function<void(bool)> done) override {
        if (!done) return;
        const auto& core = m_count.core();
        auto it = core->profiles.find(std::filesystem::path(path).lexically_normal());
        // No process runs, so the next start picks the wanted binary anyway and the answer is true
        // at once, posted to keep it out of this call.
        if (it == core->profiles.end() || it->second->state == Profile::State::idle) {
            core->post([done = std::move(done)] { done(true); });
            return;
        }
        auto profile = it->second;
        // The first caller sets the timer and begins the restart; later ones just join and get the
        // same answer. The time therefore runs from the first request.
        const bool first = profile->restart_waiters.empty();
        profile->restart_waiters.push_back(std::move(done));
        if (!first) return;
        // Marks this restart. on_end raises the number when the process ends, and the timer set
        // here then does nothing.
        const auto token = ++profile->restart_token;
        core->post_delayed(
            [weak = std::weak_ptr<Profile>(profile), token] {
                auto self = weak.lock();
                if (self && self->restart_token == token && !self->restart_waiters.empty()) self->give_up_restart();
            },
            core->settings.restart_wait);
        // A process still starting is stopped once it is ready (setup_done).
        profile->restart_when_empty();
    }

private:
    LiveCount m_count;
};

// Partial files a crash left in any profile's staging: nothing resumes them.
// Off the UI thread; files newer than this start (a new process's own) stay.
// The profile records' interrupted writes go too.
void sweep_staging(EngineCore& core) {
    const auto root = core.settings.root_cache_path;
    if (root.empty()) return;
    // Taken before the job is queued, so files written while it waits or runs count as new and are
    // kept.
    const auto started = std::filesystem::file_time_type::clock::now();
    (void)core.run_job("chromium-files", [root, started] {
        // The sealed passwords beside the profiles write there too.
        sweep_stale_temporaries(root);
        std::error_code ec;
        // A root that cannot be read, for example one not made yet, gives an empty loop.
        for (const auto& profile : std::filesystem::directory_iterator(root, ec)) {
            std::error_code listed;
            if (profile.is_directory(listed) && !profile.is_symlink(listed)) sweep_stale_temporaries(profile.path());
            for (const auto& entry : std::filesystem::directory_iterator(profile.path() / k_staging_folder, listed)) {
                std::error_code gone;
                const auto written = std::filesystem::last_write_time(entry.path(), gone);
                // Without a readable time the entry stays, since it cannot be told from one that a
                // running download is writing.
                if (!gone && written < started) std::filesystem::remove_all(entry.path(), gone);
            }
        }
    });
}

}  // namespace

// ---- ChromiumEngine -------------------------------------------------------------

ChromiumEngine::ChromiumEngine(std::shared_ptr<UiLoop> loop, std::shared_ptr<EngineCore> core)
    : Engine(std::move(loop)), m_core(std::move(core)) {
    // The sweep's time mark is taken here, before this engine has started a process, so its own
    // downloads are newer than the mark.
    sweep_staging(*m_core);
    for (const auto& s : m_core->settings.switches) {
        // The log file switch is not passed on with the others: its value goes to engine_log,
        // which each launch receives separately.
        if (s.name == k_log_file_switch) {
            m_core->engine_log = s.value.value_or("");
        } else {
            m_core->switches.push_back(s);
        }
    }
}

namespace {

std::shared_ptr<EngineCore> new_core(ChromiumEngineSettings settings, std::shared_ptr<UiLoop> loop) {
    auto core = std::make_shared<EngineCore>();
    core->settings = std::move(settings);
    core->loop = std::move(loop);
    return core;
}

}  // namespace

std::shared_ptr<ChromiumEngine> ChromiumEngine::on_shell(shell::AppHandle app, ChromiumEngineSettings settings) {
    // Taken before `app` is moved into the loop on the next line, after which the handle may not
    // be used here.
    auto* server = &app.window_server();
    auto loop = std::make_shared<ShellUiLoop>(std::move(app));
    auto core = new_core(std::move(settings), loop);
    core->server = server;
    return std::shared_ptr<ChromiumEngine>(new ChromiumEngine(loop, core));
}

// Builds an engine with a loop and a window server of its own. The caller either pumps the loop on
// its own thread or lets it run on a new one.
std::shared_ptr<ChromiumEngine> ChromiumEngine::standalone(std::shared_ptr<runtime::Clock> clock,
                                                           ChromiumEngineSettings settings, StandaloneThread thread) {
    auto loop = std::make_shared<StandaloneUiLoop>(clock);
    // Weak, so the window server does not keep the loop alive; a post that comes after the loop is
    // gone answers false.
    std::weak_ptr<UiLoop> weak = loop;
    auto core = new_core(std::move(settings), loop);
    core->own_server = std::make_unique<windowing::WindowServer>(
        clock,
        [weak](runtime::Task task) {
            auto l = weak.lock();
            return l && l->post(task);
        },
        std::vector<windowing::Screen>{windowing::Screen{windowing::Rect{0, 0, 1920, 1080}, 1.0}});
    core->server = core->own_server.get();
    if (thread == StandaloneThread::caller) {
        loop->start_pumped();
        // In pumped mode the calling thread is the loop's thread, so the server can begin here
        // directly.
        core->own_server->begin_running();
        return std::shared_ptr<ChromiumEngine>(new ChromiumEngine(loop, core));
    }
    loop->start_thread();
    // The server's main thread is the loop's thread.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Captures locals by reference, which holds because the wait below does not end before the
    // task has set `done`. Notifying under the lock keeps the condition variable from being
    // destroyed while it is in use.
    runtime::Task begin = [&] {
        core->own_server->begin_running();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    };
    // If the loop refuses the task there is nothing to wait for, and waiting would not end.
    if (loop->post(begin)) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
    return std::shared_ptr<ChromiumEngine>(new ChromiumEngine(loop, core));
}

ChromiumEngine::~ChromiumEngine() {
    // Does nothing when shutdown was called before, so an engine may be shut down early and
    // destroyed later.
    shutdown();
    // What is left dies here; with the engine out of the slot nothing is posted.
    m_core->profiles.clear();
    m_core->global_prefs.clear();
}

// Closes every process and ends the loop. The connections are taken from the profiles on the UI
// thread, closed together on the calling thread, and the job threads are joined after that.
void ChromiumEngine::shutdown() {
    // The first caller does the work; a second returns at once, possibly before the first has
    // finished.
    if (m_core->shut_down.exchange(true)) return;
    // Every process is asked to close at once, so the graces run together.
    // The hand-over outlives this call: a UI thread that answers after the
    // wait below has given up still runs the task, and then closes what it
    // took itself.
    struct HandOver {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;                                             // guarded by mutex
        bool abandoned = false;                                        // guarded by mutex: shutdown() no longer waits
        std::vector<std::unique_ptr<DevToolsConnection>> connections;  // guarded by mutex
    };
    auto hand_over = std::make_shared<HandOver>();
    // Weak: a task left unrun in a stopped loop must not keep the core (and
    // with it that loop) alive.
    auto collect = [weak_core = std::weak_ptr<EngineCore>(m_core), hand_over] {
        auto core = weak_core.lock();
        if (!core) return;
        std::vector<std::unique_ptr<DevToolsConnection>> taken;
        for (auto& [folder, profile] : core->profiles) {
            if (!profile->owned) continue;
            // Called while the profile still has its connection: it begins the cookie save or the
            // close, and the owned connection is taken just after that.
            profile->stop(k_exit_grace);
            profile->set_connection(nullptr);
            profile->state = Profile::State::idle;
            // Tasks already queued for this process no longer match and are dropped.
            ++profile->generation;
            taken.push_back(std::move(profile->owned));
        }
        std::unique_lock lock(hand_over->mutex);
        // The waiting side has given up and will not collect, so the connections are closed here.
        // The lock is released first because closing can take the whole grace.
        if (hand_over->abandoned) {
            lock.unlock();
            for (auto& c : taken) c->request_close(k_exit_grace);
            return;  // each waits for its own end here
        }
        for (auto& c : taken) hand_over->connections.push_back(std::move(c));
        hand_over->done = true;
        hand_over->cv.notify_one();
    };
    // On the UI thread itself a posted task could not run while this call waits for it, so the
    // work is done directly.
    if (loop().currently_on()) {
        collect();
    } else {
        runtime::Task task = collect;
        if (loop().post(task)) {
            std::unique_lock lock(hand_over->mutex);
            // A stuck UI thread must not keep the exit.
            if (!hand_over->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return hand_over->done; })) {
                hand_over->abandoned = true;
                log::error(k_log, "shutdown: the UI thread did not answer within 500 ms");
            }
        } else {
            // The loop takes no more tasks, so the profiles are gathered on this thread instead.
            collect();
        }
    }
    std::vector<std::unique_ptr<DevToolsConnection>> connections;
    {
        std::lock_guard lock(hand_over->mutex);
        connections.swap(hand_over->connections);
    }
    Engine::shutdown();
    // Session cookies being saved get a moment (each save is bounded itself).
    for (int i = 0; i < 60 && m_core->cookie_saves->load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        // Read after Engine::shutdown(), so connections that loop tasks put aside are collected as
        // well.
        std::lock_guard lock(m_core->graveyard_mutex);
        for (auto& c : m_core->stopping) connections.push_back(std::move(c));
        m_core->stopping.clear();
    }
    // Each is asked before any is destroyed. Destroying one waits for its process, so asking one
    // by one would add the graces up: five processes would take five graces instead of one.
    for (auto& c : connections) c->request_close(k_exit_grace);
    connections.clear();  // each waits for its own end, all within the one grace
    // The job threads use the core through a plain pointer, so they have to be over before it can
    // go.
    m_core->reap_jobs(true);
    if (m_core->own_server) {
        // Its main thread has ended with the loop.
        m_core->own_server.reset();
        // `server` pointed into the object just destroyed. With a shell's window server this
        // branch is not taken and the pointer stays.
        m_core->server = nullptr;
    }
}

RefPtr<BrowserView> ChromiumEngine::browser_view_create(RefPtr<Client> client, std::string_view url,
                                                        const BrowserSettings& settings,
                                                        RefPtr<RequestContext> request_context,
                                                        RefPtr<BrowserViewDelegate> delegate) {
    // Null when called off the UI thread or after shutdown; a caller has to be ready for that. The
    // other create functions follow the same rule.
    if (!m_core->on_ui() || m_core->shut_down.load()) return nullptr;
    return make_browser_view(m_core, std::move(client), std::string(url), std::move(request_context),
                             std::move(delegate), settings.without_extensions);
}

RefPtr<Window> ChromiumEngine::window_create_top_level(RefPtr<WindowDelegate> delegate) {
    if (!m_core->on_ui() || m_core->shut_down.load() || !m_core->server) return nullptr;
    return make_window(m_core, std::move(delegate));
}

// Returns a context for a profile folder and starts its process if needed. The context is usable
// as an object at once, but the handler is told later, when the process is ready or has failed.
RefPtr<RequestContext> ChromiumEngine::request_context_create_context(const RequestContextSettings& settings,
                                                                      RefPtr<RequestContextHandler> handler) {
    if (!m_core->on_ui() || m_core->shut_down.load()) return nullptr;
    const std::filesystem::path folder = std::filesystem::path(settings.cache_path).lexically_normal();
    // Checks the path as given, not the normalised `folder`, because ".." would already be gone
    // from the latter.
    if (auto why = refuse_profile_folder(m_core->settings.root_cache_path, settings.cache_path); !why.empty()) {
        log::error(k_log, "no request context: {}", why);
        return nullptr;
    }
    auto profile = m_core->profile_for(folder, settings);
    auto context = make_ref<ChromiumContext>(m_core, profile);
    if (profile->state == Profile::State::ready) {
        if (handler) {
            RefPtr<RequestContext> ctx = context;
            // Posted, so the caller has the returned context in hand before its handler runs.
            m_core->post([handler, ctx] { handler->on_request_context_initialized(ctx); });
        }
        return context;
    }
    // Queued before ensure_started, which may fail within the call and then tells the handlers
    // listed at that moment.
    if (handler) profile->init_handlers.push_back(handler);
    // The first context made during a start stands for all: setup_done passes this one to every
    // waiting handler.
    if (!profile->init_context) profile->init_context = context;
    profile->ensure_started();
    return context;
}

RefPtr<PreferenceManager> ChromiumEngine::preference_manager_get_global() {
    if (!m_core->on_ui()) return nullptr;
    return make_ref<GlobalPreferences>(m_core);
}

RefPtr<PasswordManager> ChromiumEngine::password_manager_get_global() {
    if (!m_core->on_ui()) return nullptr;
    return passwords::global_store();
}

RefPtr<ExtensionManager> ChromiumEngine::extension_manager_get_global() { return extension_manager(m_core); }

RefPtr<NotificationManager> ChromiumEngine::notification_manager_get_global() { return notification_manager(m_core); }

RefPtr<ProfileManager> ChromiumEngine::profile_manager_get_global() {
    if (!m_core->on_ui()) return nullptr;
    return make_ref<ChromiumProfiles>(m_core);
}

EngineCounts ChromiumEngine::counts() const {
    EngineCounts out = Engine::counts();
    m_core->fill(out);
    return out;
}

// Needs a window server. shutdown() clears the pointer for a standalone engine, so the reference
// must be taken and used before that.
windowing::WindowServer& ChromiumEngine::window_server() const { return *m_core->server; }

namespace {

// Runs `read` on the UI thread and waits for it (at once when already
// there); false when the loop refused it.
template <class Read>
bool read_on_ui(EngineCore& core, Read&& read) {
    // Run directly on the UI thread, where waiting for a posted task would block the very thread
    // that has to run it.
    if (core.on_ui()) {
        read();
        return true;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Captures locals and `read` by reference, which holds because this function waits without a
    // limit until the task is done.
    runtime::Task task = [&] {
        read();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    };
    if (!core.loop->post(task)) return false;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return true;
}

}  // namespace

// 0 stands for no process: an unknown folder, a profile whose process is not connected, or a loop
// that takes no more tasks.
pid_t ChromiumEngine::process_pid(const std::filesystem::path& profile_folder) const {
    pid_t pid = 0;
    const bool read = read_on_ui(*m_core, [&] {
        auto it = m_core->profiles.find(profile_folder.lexically_normal());
        if (it != m_core->profiles.end() && it->second->connection) pid = it->second->connection->pid();
    });
    return read ? pid : 0;
}

// A snapshot of how many entries the profile's tables hold, taken on the UI thread so that the
// numbers belong together. Empty when the folder has no profile or the loop refused the task.
std::optional<ProfileRecordCounts> ChromiumEngine::profile_records(const std::filesystem::path& profile_folder) const {
    std::optional<ProfileRecordCounts> out;
    (void)read_on_ui(*m_core, [&] {
        auto it = m_core->profiles.find(profile_folder.lexically_normal());
        if (it == m_core->profiles.end()) return;
        const Profile& p = *it->second;
        ProfileRecordCounts c;
        c.targets = p.by_target.size();
        c.sessions = p.by_session.size();
        c.app_sessions = p.by_app_session.size();
        c.unclaimed = p.unclaimed.size();
        c.live = p.live.size();
        c.downloads = p.downloads.size();
        c.helper_targets = p.helper_targets.size();
        c.refused_sessions = p.refused_sessions.size();
        c.paused_popups = p.paused_popups.size();
        c.deferred_closes = p.deferred_closes.size();
        c.queued_closes = p.close_queue.size() + p.refused_close_queue.size();
        c.icon_requests = p.icon_page.waiting.size();
        // Without a connection no reply can be outstanding, hence 0.
        c.waiting_replies = p.connection ? p.connection->waiting_replies() : 0;
        out = c;
    });
    return out;
}

// Taken from one counter for the whole program, so browsers of another engine in the same process
// are counted too.
std::size_t ChromiumEngine::live_browser_states() { return BrowserStateCount::live().load(std::memory_order_relaxed); }

std::uint64_t ChromiumEngine::dropped_page_messages() const {
    return m_core->dropped_page_messages->load(std::memory_order_relaxed);
}

std::size_t ChromiumEngine::running_processes() const { return static_cast<std::size_t>(live_chromium_processes()); }

// ---- helpers --------------------------------------------------------------------

std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto rest = url.substr(scheme_end + 3);
    const auto end = rest.find_first_of("/?#");
    auto host = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    if (host.empty()) return {};
    return std::string(url.substr(0, scheme_end + 3)) + std::string(host);
}

// Turns the error text that Chromium reports into its number. A name not in the table, or text
// with anything added to it, gives kErrFailed, so a new error is still seen as a failure.
int net_error_code(std::string_view text) {
    static const std::map<std::string_view, int>* table = new std::map<std::string_view, int>{
        {"net::ERR_IO_PENDING", -1},
        {"net::ERR_FAILED", -2},
        {"net::ERR_ABORTED", -3},
        {"net::ERR_INVALID_ARGUMENT", -4},
        {"net::ERR_FILE_NOT_FOUND", -6},
        {"net::ERR_TIMED_OUT", -7},
        {"net::ERR_ACCESS_DENIED", -10},
        {"net::ERR_BLOCKED_BY_CLIENT", -20},
        {"net::ERR_BLOCKED_BY_RESPONSE", -27},
        {"net::ERR_CONNECTION_CLOSED", -100},
        {"net::ERR_CONNECTION_RESET", -101},
        {"net::ERR_CONNECTION_REFUSED", -102},
        {"net::ERR_CONNECTION_ABORTED", -103},
        {"net::ERR_CONNECTION_FAILED", -104},
        {"net::ERR_NAME_NOT_RESOLVED", -105},
        {"net::ERR_INTERNET_DISCONNECTED", -106},
        {"net::ERR_ADDRESS_UNREACHABLE", -109},
        {"net::ERR_CONNECTION_TIMED_OUT", -118},
        // certificate errors
        {"net::ERR_CERT_COMMON_NAME_INVALID", -200},
        {"net::ERR_CERT_DATE_INVALID", -201},
        {"net::ERR_CERT_AUTHORITY_INVALID", -202},
        {"net::ERR_CERT_CONTAINS_ERRORS", -203},
        {"net::ERR_CERT_NO_REVOCATION_MECHANISM", -204},
        {"net::ERR_CERT_UNABLE_TO_CHECK_REVOCATION", -205},
        {"net::ERR_CERT_REVOKED", -206},
        {"net::ERR_CERT_INVALID", -207},
        {"net::ERR_CERT_WEAK_SIGNATURE_ALGORITHM", -208},
        {"net::ERR_CERT_NON_UNIQUE_NAME", -210},
        {"net::ERR_CERT_WEAK_KEY", -211},
        {"net::ERR_CERT_NAME_CONSTRAINT_VIOLATION", -212},
        {"net::ERR_CERT_VALIDITY_TOO_LONG", -213},
        {"net::ERR_CERTIFICATE_TRANSPARENCY_REQUIRED", -214},
        {"net::ERR_CERT_KNOWN_INTERCEPTION_BLOCKED", -217},
        {"net::ERR_INVALID_URL", -300},
        {"net::ERR_DISALLOWED_URL_SCHEME", -301},
        {"net::ERR_UNKNOWN_URL_SCHEME", -302},
        {"net::ERR_TOO_MANY_REDIRECTS", -310},
        {"net::ERR_UNSAFE_REDIRECT", -311},
        {"net::ERR_UNSAFE_PORT", -312},
        {"net::ERR_INVALID_RESPONSE", -320},
        {"net::ERR_EMPTY_RESPONSE", -324},
        {"net::ERR_INVALID_HTTP_RESPONSE", -370},
    };
    auto it = table->find(text);
    return it == table->end() ? kErrFailed : it->second;
}

}  // namespace bc::platform::cef::chromium
