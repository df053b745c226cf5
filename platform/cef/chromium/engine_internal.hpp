#pragma once

// The Chromium engine's inner state. Everything here is UI-thread state
// unless a member says otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/chromium_extensions.hpp"
#include "platform/cef/chromium/chromium_notifications.hpp"
#include "platform/cef/chromium/connection.hpp"
#include "platform/cef/chromium/download_speed.hpp"
#include "platform/cef/chromium/profile_record.hpp"
#include "platform/cef/server_window.hpp"
#include "util/json.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef::chromium {

struct Profile;
struct BrowserState;
class ChromiumContext;
struct SourceRead;       // page source
struct PermissionWaits;  // permission prompts
struct PageMenuState;    // context menu (chromium_context_menu.cpp)
struct LoginWatch;       // saved logins (chromium_logins.cpp)

// The page-bridge binding's name.
inline constexpr std::string_view k_binding_name = k_page_bridge_function;
// Reports the document's title as it changes (targetInfoChanged does not).
inline constexpr std::string_view k_title_binding = "__bcTitle";
// A close is sent again after each commit that follows it, at most this often
// (a page that navigates without end cannot keep us sending).
inline constexpr int k_max_close_resends = 3;
// Page messages larger than this are dropped.
inline constexpr std::size_t k_max_page_message = 16 * 1024 * 1024;
// messenger channel: page messages of one browser waiting for the UI
// thread, at most; more are dropped where the pipe is read.
inline constexpr std::size_t k_max_waiting_page_messages = 1024;
inline constexpr std::size_t k_max_waiting_page_bytes = 64 * 1024 * 1024;

struct EngineCore : LiveCounters, std::enable_shared_from_this<EngineCore> {
    ChromiumEngineSettings settings;
    std::filesystem::path engine_log;
    std::vector<ChromiumSwitch> switches;  // without "log-file"
    std::shared_ptr<UiLoop> loop;
    std::unique_ptr<windowing::WindowServer> own_server;
    windowing::WindowServer* server = nullptr;

    std::atomic<std::int32_t> next_browser_id{1};
    std::atomic<std::uint32_t> next_download_id{1};
    std::atomic<std::uint64_t> next_observer_id{1};
    std::atomic<bool> shut_down{false};
    // Session-cookie saves still waiting for Chromium's answer.
    std::shared_ptr<std::atomic<int>> cookie_saves = std::make_shared<std::atomic<int>>(0);
    // Page messages refused at the readers, over the engine's life.
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_page_messages = std::make_shared<std::atomic<std::uint64_t>>(0);

    // UI thread.
    std::map<std::filesystem::path, std::shared_ptr<Profile>> profiles;
    // Web notifications' observers (chromium_notifications.cpp); made on first use.
    std::shared_ptr<NotificationHub> notification_hub;
    // The extension manager's records (chromium_extensions.cpp); made on first use.
    std::shared_ptr<ExtensionHub> extension_hub;
    std::map<std::string, RefPtr<Value>, std::less<>> global_prefs;

    // Threads that block (starts, file moves); joined at shutdown.
    std::mutex jobs_mutex;
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, runtime::NamedThread>> jobs;
    // Processes that ended or are being stopped, waiting to be destroyed.
    std::mutex graveyard_mutex;
    std::vector<std::unique_ptr<DevToolsConnection>> stopping;

    bool on_ui() const { return loop->currently_on(); }
    // Posts to the UI thread; refused closures are dropped (they hold no
    // engine object: only weak references and data).
    void post(runtime::Task task) const;
    void post_delayed(runtime::Task task, std::chrono::milliseconds delay) const;
    // Runs `job` on a thread of its own; false when none can be had.
    bool run_job(std::string name, runtime::Task job);
    void reap_jobs(bool all);
    std::shared_ptr<Profile> profile_for(const std::filesystem::path& folder, const RequestContextSettings& settings);
};

// ASCII letters of `text` in lower case (header names, DevTools values).
inline std::string ascii_lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Counts one live engine object for as long as it lives.
using LiveCount = cef::LiveCount<EngineCore>;

struct DownloadState {
    std::uint32_t id = 0;
    std::string guid;
    std::shared_ptr<BrowserState> browser;
    // Under mutex: read by the items from any thread.
    mutable std::mutex mutex;
    std::string url;
    std::string original_url;
    std::string suggested_name;
    std::string full_path;  // the chosen target, then the name the move used
    std::int64_t received = 0;
    std::int64_t total = -1;
    std::int64_t speed = 0;      // bytes over the last second
    std::int64_t end_time = 0;   // microseconds since 1601, 0 until the end
    DownloadSpeed speed_window;  // by the engine loop's clock
    bool complete = false, canceled = false, interrupted = false;
    // Written by us, not by Chromium (a data URL): no progress of Chromium's
    // comes for it, and its cancels end it here.
    bool ours = false;
    // Set when we asked Chromium to cancel: a "canceled" we did not ask for
    // is the network's (an interruption).
    std::atomic<bool> cancel_requested{false};
    // UI thread.
    std::optional<std::string> target;  // chosen by the handler
    bool finished_in_staging = false;
    bool moving = false;
};

// A profile's connection for senders off the UI thread: emptied, under its
// lock, before the connection goes.
struct ConnectionSlot {
    std::mutex mutex;
    DevToolsConnection* connection = nullptr;
};

// Reports a page caused to be dropped: a page that keeps causing them does
// not fill the log, one warning a second at most with the count since the last.
struct RefusalTally {
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point told{};
    // Counts one; gives the count to tell when a warning is due (and starts again).
    std::optional<std::uint64_t> add(std::chrono::steady_clock::time_point now) {
        ++count;
        if (told != std::chrono::steady_clock::time_point{} && now - told < std::chrono::seconds(1))
            return std::nullopt;
        told = now;
        return std::exchange(count, 0);
    }
};

// Counts the browser states alive in this process.
// playing state: what plays in one browser's page. UI thread.
struct AudioWatch {
    // Playing media elements by execution context of the watch's world.
    std::map<int, int> elements;
    // The page's audio contexts that run.
    std::set<std::string> running;
    bool reported = false;  // what the display handler was told last
    bool armed = false;     // a report waits for the gap
    std::chrono::steady_clock::time_point last_report{};
    RefusalTally refused;
    bool playing() const { return !running.empty() || !elements.empty(); }
};

struct BrowserStateCount {
    static std::atomic<std::size_t>& live() {
        static std::atomic<std::size_t> count{0};
        return count;
    }
    BrowserStateCount() { live().fetch_add(1, std::memory_order_relaxed); }
    BrowserStateCount(const BrowserStateCount&) : BrowserStateCount() {}
    BrowserStateCount& operator=(const BrowserStateCount&) = default;
    ~BrowserStateCount() { live().fetch_sub(1, std::memory_order_relaxed); }
};

struct BrowserState : std::enable_shared_from_this<BrowserState> {
    BrowserStateCount counted;
    std::int32_t id = 0;
    RefPtr<Client> client;
    RefPtr<ChromiumContext> context;
    std::weak_ptr<Profile> profile;
    std::string initial_url;
    Rect bounds{0, 0, 800, 600};
    std::function<void(const RefPtr<Browser>&)> after_created;
    bool is_popup = false;
    // Runs none of the profile's extensions (chromium_own_context.cpp).
    bool without_extensions = false;
    // UI thread: the browser context made for it alone (empty: the
    // profile's), disposed when the browser ends.
    std::string own_context;
    // What the opener's window.open asked of a pop-up's window.
    std::optional<PopupFeatures> popup_features;

    // UI thread.
    std::uint64_t generation = 0;  // the process it lives in (0: none yet)
    std::string target_id;
    std::string session;
    std::string app_session;
    bool attach_pending = false;  // the application's session is on its way
    std::optional<int> window_id;
    bool create_started = false;
    bool created_reported = false;
    bool close_requested = false;
    bool close_force = false;
    bool closing = false;     // our close was sent
    int close_resends = 0;    // sent again after a commit
    bool close_sent = false;  // its close left the profile's queue
    bool closed = false;
    TransitionType next_transition = TransitionType::explicit_load;
    std::string doc_request;
    std::string doc_url;
    int doc_status = 0;
    // The status of the document that committed last, and a count of commits:
    // the old document's load event can come after the next navigation began.
    int committed_status = 0;
    std::uint64_t commits = 0;
    // Counts main-frame load starts: a finish asked for an earlier load must
    // not end a later one.
    std::uint64_t load_starts = 0;
    bool error_reported = false;
    // The load end waits for the title check; the stop waits for the end.
    bool load_end_pending = false;
    bool load_ended = false;
    bool stop_requested = false;
    bool stop_pending = false;
    std::string title;
    std::map<int, std::string> context_frames;  // execution context -> frame
    std::map<std::string, std::int64_t> frame_ids;
    // Each sub-frame's document: the status of the response that is on its
    // way (0: none), then the address and status that committed. Forgotten
    // with the frame.
    struct SubFrame {
        int answered = 0;
        std::string url;
        int status = 0;
    };
    std::map<std::string, SubFrame> sub_frames;
    std::int64_t next_frame_id = 1;
    std::vector<std::pair<std::uint64_t, RefPtr<DevToolsMessageObserver>>> observers;
    bool muted = false;
    std::string mute_script;
    // Pop-ups of this page: the Page.windowOpen parameters not yet matched
    // with a target, and the attached pop-ups waiting for theirs.
    std::vector<Json> opened_windows;
    std::vector<Json> waiting_popups;
    // The delegate of the browser's view (asked about the pop-ups it opens).
    RefPtr<BrowserViewDelegate> view_delegate;
    bool focus = false;
    // The last focus change while Chromium has not answered it (0: none), and
    // the input messages held behind it: a press that overtakes the change is
    // lost. A change unanswered for long, or of a page that was replaced,
    // holds nothing.
    std::uint64_t focus_change = 0;
    std::uint64_t focus_changes_sent = 0;
    std::vector<std::string> held_input;
    // The application's own DevTools messages sent while its session to the
    // page is still being attached (a stream asked for as a pop-up opens):
    // sent in order once it is, dropped if it never comes.
    std::vector<std::string> before_attach;
    // The creation's about:blank is the first history entry until the end of
    // the first load that committed drops it: the view's URL is the browser's
    // first entry.
    enum class Blank { kept, to_drop, dropped };
    Blank blank_entry = Blank::kept;
    // Pass-through calls that change the history: the cache is read again
    // before their result goes to the observers.
    std::set<std::int64_t> history_calls;
    // Pass-through input calls not answered yet (method by id): one that
    // Chromium refuses never reaches the page, and is logged.
    std::map<std::int64_t, std::string> input_calls;
    // keys: what the page got of each key call not answered yet (the
    // keyboard handler hears of them once it is answered).
    std::map<std::int64_t, std::vector<KeyEvent>> key_calls;
    // playing state (chromium_audio.cpp)
    AudioWatch audio;
    std::size_t refused_input = 0;  // input calls Chromium refused, counted to log a few
    // The navigation we asked for (reload, URL or history entry), until its
    // document commits. A renderer that ends before then takes the request
    // with it (Chromium learns of the death only later), so it is asked once
    // more when the end is reported; only once, so a page that kills its
    // renderer cannot loop.
    struct AskedNavigation {
        std::string method;
        Json params;
        bool retried = false;
        // When its document load was aborted, if it was.
        std::optional<std::chrono::steady_clock::time_point> aborted_at;
    };
    std::optional<AskedNavigation> asked;

    // Any thread, under mutex.
    mutable std::mutex mutex;
    std::string url;
    bool loading = false, back = false, forward = false, valid = true;
    // messenger channel: the main frame's document as the UI thread last saw
    // it (its newest default context and that context's origin), so that a
    // script for it is sent without a turn of the UI thread. Empty when
    // there is none or the browser closed.
    struct MainDocument {
        std::shared_ptr<ConnectionSlot> slot;
        std::string session;
        int context = 0;
        std::string origin;
    };
    std::optional<MainDocument> main_document;

    std::int64_t frame_number(const std::string& frame);

    // file chooser: one open at a time (under mutex).
    bool file_chooser_open = false;
    // favicons: callbacks of image downloads under way, released unanswered
    // when the browser closes (UI thread).
    std::map<std::uint64_t, RefPtr<DownloadImageCallback>> image_callbacks;
    std::uint64_t next_image_callback = 0;
    // The document's icon list reported before its load ended: handed on
    // after on_load_end, in the order the engine keeps.
    std::optional<std::vector<std::string>> pending_icons;
    // messenger channel (UI thread): the origin of each default execution
    // context, as Chromium reported it when the context was made.
    std::map<int, std::string> context_origins;
    // page source: reads in flight by number; dropping one releases its
    // visitor unanswered (UI thread).
    std::map<std::uint64_t, std::shared_ptr<SourceRead>> source_reads;
    std::uint64_t next_source_read = 1;
    // The reading world of each frame's document, kept until its context
    // goes (a navigation, the renderer's end): the context, and the
    // document's object there once asked for ("" before).
    struct SourceWorld {
        int context = 0;
        std::string document;
    };
    std::map<std::string, SourceWorld> source_worlds;
    // The request types the resource handler cancels (apply_request_policy);
    // the requests Chromium pauses for them are decided one by one.
    std::set<ResourceType> cancelled_types;
    // permission prompts: the page's requests held until their answer.
    std::shared_ptr<PermissionWaits> permission_waits;
    // pop-ups held paused until placed
    // Claimed paused and not yet resumed (UI thread): a forced close waits
    // for the resume's answer, since a target closed while paused can leave
    // its opener's renderer paused with it.
    bool waiting_resume = false;
    // context menu: the right-click waiting for the page and the menu open.
    std::shared_ptr<PageMenuState> page_menu;
    // saved logins: the login world of the main frame's document.
    std::shared_ptr<LoginWatch> logins;
};

// One profile folder: its record, its process (one at a time) and browsers.
// What each step of Profile::browser_event reads: the event, the engine, the
// browser's handlers and its main frame's id.
struct BrowserEventView {
    const std::string& method;
    const Json& params;
    std::shared_ptr<EngineCore> core;
    ClientHandlers handlers;
    std::string main;
};

struct Profile : std::enable_shared_from_this<Profile> {
    enum class State { idle, starting, ready, stopping };

    EngineCore* core = nullptr;
    std::filesystem::path folder;
    RequestContextSettings settings;
    ProfileRecord record;
    State state = State::idle;
    std::uint64_t generation = 0;
    DevToolsConnection* connection = nullptr;  // owned by `owned`
    std::unique_ptr<DevToolsConnection> owned;
    // `connection` for other threads; a new slot for each connection.
    std::shared_ptr<ConnectionSlot> slot = std::make_shared<ConnectionSlot>();
    // Sets `connection` and its slot (null: the connection is going).
    void set_connection(DevToolsConnection* to);
    std::string user_agent;
    int setup_pending = 0;
    std::vector<RefPtr<RequestContextHandler>> init_handlers;
    RefPtr<ChromiumContext> init_context;  // held until the handlers were told
    std::vector<runtime::Task> when_ready;
    std::map<std::string, std::shared_ptr<BrowserState>> by_target;
    std::map<std::string, std::shared_ptr<BrowserState>> by_session;      // internal sessions
    std::map<std::string, std::shared_ptr<BrowserState>> by_app_session;  // pass-through sessions
    std::map<std::string, Json> unclaimed;                                // attached before createTarget answered
    // Target.createTarget calls of this process not yet answered: while any
    // is, an unclaimed target may still be one of them.
    int creations_unanswered = 0;
    // The page a full browser starts with, kept open for the process's life:
    // once its last page closes, a full browser drops its session cookies.
    std::string first_page;
    std::map<std::string, std::shared_ptr<DownloadState>> downloads;  // by guid
    struct Helper {
        std::shared_ptr<BrowserState> requester;
        std::string url;
        std::string session;
        // Its navigation became a download: the download item reports how
        // it ends, a failed response no longer does.
        bool downloading = false;
    };
    std::map<std::string, Helper> helper_targets;  // start_download's hidden targets
    // The binary its process runs on (the last one started), and whether
    // that one was started for the profile's extensions.
    std::filesystem::path binary;
    bool extensions_binary = false;
    // How much larger than its page a window of this process's binary is
    // (width, height), once measured: none on the headless shell.
    std::optional<std::pair<int, int>> window_insets;
    // The browser whose window measures them; while it does, resizes wait
    // (a window resized before it answers gives a wrong strip).
    std::weak_ptr<BrowserState> insets_measurer;
    bool measuring_insets() const;
    // Re-applies every live window's bounds (after the measurement).
    void apply_held_viewports();
    // restart_on_wanted_binary: who waits for the process to end, and which
    // ask the bound is armed for. Browsers asked for meanwhile wait for the
    // next process.
    std::vector<std::function<void(bool)>> restart_waiters;
    std::uint64_t restart_token = 0;
    // The binary (and whether for extensions) the profile's extensions ask for.
    std::pair<std::filesystem::path, bool> wanted_binary() const;
    // Why the wanted binary cannot run the profile; empty when it can.
    std::string wanted_binary_problem() const;
    // What the next process starts on: the wanted binary, or the shell
    // (without the extensions) when the wanted one cannot run.
    std::pair<std::filesystem::path, bool> launch_binary() const;
    // Why the extensions binary failed to start for this profile; once it
    // has, the profile runs on the shell until the application restarts
    // (each try could cost the whole start bound).
    std::string extensions_start_error;
    // Stops the process for the waiting restart once no browser lives in it.
    void restart_when_empty();
    // The waiting restart is given up: held browsers start where it runs.
    void give_up_restart();
    std::set<std::shared_ptr<BrowserState>> live;  // browsers not yet closed
    std::uint64_t idle_token = 0;
    // The idle stop counting now, if one is: the token and process it was armed for.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> idle_armed;
    std::vector<RefPtr<ProfileDeleteCallback>> delete_waiters;
    int contexts = 0;
    // Its pages' and workers' web notifications (chromium_notifications.cpp).
    std::shared_ptr<PageNotifications> page_notifications;

    // --- process
    void ensure_started();
    void on_started(std::uint64_t gen, Result<std::unique_ptr<DevToolsConnection>> result);
    void on_event(std::uint64_t gen, const DevToolsEvent& event);
    void on_pass_through(std::uint64_t gen, const Json& reply);
    void deliver_pass_through(const std::shared_ptr<BrowserState>& state, const Json& reply);
    void on_end(std::uint64_t gen, const ChromiumEnd& end);
    void setup_done(std::uint64_t gen);
    // Saves session cookies (when kept) and asks the process to close.
    void stop(std::chrono::milliseconds grace);
    void check_idle();
    // Sends a command of ours; the reply (if wanted) comes on the UI thread.
    // A reply that has not come within `timeout` is answered as a timeout.
    void send(std::string_view method, Json params, std::optional<std::string> session,
              std::function<void(DevToolsResult)> on_reply = {},
              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Target.createTarget, counted among the unanswered creations until its
    // reply comes (on the UI thread, as send's).
    void send_creation(Json params, std::function<void(DevToolsResult)> on_reply,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // --- browsers (chromium_browser.cpp)
    void add_browser(const std::shared_ptr<BrowserState>& state);
    void begin_create(const std::shared_ptr<BrowserState>& state);
    // Target.createTarget with `params`; the target is claimed once it attaches.
    void send_create_target(const std::shared_ptr<BrowserState>& state, Json params);
    // (chromium_own_context.cpp) A browser without extensions on a binary
    // that runs them: a browser context of its own gets a copy of the
    // profile's cookies, then the target is made there.
    void create_in_own_context(const std::shared_ptr<BrowserState>& state, Json params);
    // The browser's own context goes (with whatever of it is left).
    void dispose_own_context(BrowserState& state);
    void claim(const std::shared_ptr<BrowserState>& state, const std::string& session);
    // Asks the client's resource handler once per resource type and applies
    // the answers to the browser's session for its life (a pop-up's first
    // document, which its opener started, still goes with the profile's agent).
    void apply_request_policy(const std::shared_ptr<BrowserState>& state, const std::string& session);
    void on_attached(const Json& params);
    void browser_event(const std::shared_ptr<BrowserState>& state, const DevToolsEvent& event);
    // The steps of browser_event, each true when the event was its own.
    bool load_event(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view);
    bool network_event(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view);
    bool page_event(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view);
    bool runtime_event(const std::shared_ptr<BrowserState>& state, const BrowserEventView& view);
    // By value: it erases the browser from by_target, by_session and live,
    // whose entries a caller may have passed by reference.
    void finish_close(std::shared_ptr<BrowserState> state);
    void download_event(const DevToolsEvent& event);
    // A download of `owner` begins, Chromium's or ours: the handlers are
    // asked where it goes. Nothing when the handler refused a page's own.
    std::shared_ptr<DownloadState> begin_download(const std::shared_ptr<BrowserState>& owner, const std::string& guid,
                                                  std::string url, std::string original_url, std::string suggested_name,
                                                  bool asked_by_host, bool ours);
    // The download's bytes are all in staging.
    void download_in_staging(const std::shared_ptr<DownloadState>& d);
    // `opened`: the opener's Page.windowOpen parameters (null when they never
    // came: the target's URL, a new foreground tab).
    void decide_popup(const std::shared_ptr<BrowserState>& opener, const Json& params, const Json& opened);
    void attach_helper(const std::string& target, const std::string& session);
    void report_created(const std::shared_ptr<BrowserState>& state);
    void navigate(const std::shared_ptr<BrowserState>& state, const std::string& url, TransitionType transition);
    // Sends Page.navigate and reports a refusal as a load error.
    void send_navigate(const std::shared_ptr<BrowserState>& state, const std::string& url);
    void do_close(const std::shared_ptr<BrowserState>& state);
    // A forced close asked before the creation was reported.
    void close_uncreated(const std::shared_ptr<BrowserState>& state);
    // first: queued behind the profile's other closes; queued: its turn came;
    // again: asked once more, at once.
    enum class CloseSend { first, queued, again };
    // Sends the close do_close chose; only the first arms the forced close's
    // fallback.
    void send_close(const std::shared_ptr<BrowserState>& state, CloseSend which);

    // --- permissions
    // `applied` runs once Chromium answered every override it took.
    void apply_permission(const std::string& origin, int type, int value, std::function<void()> applied = {});
    // Records a site's setting in the profile's record and applies it, as a
    // set_content_setting does; false for a type or value the engine cannot
    // apply. `applied` runs once it is in force (not run on false).
    bool store_permission(const std::string& origin, int content_type, int value, std::function<void()> applied = {});

    // --- favicons (chromium_favicon.cpp): the hidden page of this process
    // that loads icons (Network.loadNetworkResource, in the browser process)
    // and decodes them, so no image reaches a user's page.
    struct IconPage {
        std::string target;
        std::string session;
        bool creating = false;
        std::vector<std::function<void(const std::string& session)>> waiting;
    };
    IconPage icon_page;
    // Runs `then` with the page's session once it exists (empty: it could not be made).
    void with_icon_page(std::function<void(const std::string& session)> then);
    // on_attached's part: true when the target is the icon page.
    bool attach_icon_page(const std::string& target, const std::string& session);
    // The process ended: waiting requests fail, the page is made again on next use.
    void drop_icon_page();
    // --- pop-ups held paused until placed
    // claim without resuming the paused target: the caller sends
    // Runtime.runIfWaitingForDebugger with the returned reply handler.
    std::function<void(DevToolsResult)> claim_paused(const std::shared_ptr<BrowserState>& state,
                                                     const std::string& session);
    // Resumes a claimed target; `refused`: with no request let out, closed
    // once resumed.
    void resume_claimed(const std::shared_ptr<BrowserState>& state, const std::string& session,
                        std::function<void(DevToolsResult)> step, bool refused);
    // A paused target that is not to run: none of its requests go out, and
    // it is closed once Chromium has resumed it and failed its page's request
    // (or after a bound).
    void refuse_paused_target(const std::string& target, const std::string& session);
    // Refused targets on their way to their close, by session: the close,
    // and how many of its requests are being failed (Chromium may not come
    // back from a close while one of them is held).
    struct Refused {
        std::function<void()> close;
        int failing = 0;
    };
    std::map<std::string, Refused> refused_sessions;
    // Runs the session's close once; nothing when it ran already, or (for a
    // bound) while a request of it is being failed.
    void close_refused(const std::string& session, bool bound);
    // Fails a request that a refused or policy-cancelled session paused; a
    // refused target is closed once that is answered.
    void fail_paused_request(const std::string& request, const std::string& session);
    // Pages' windows attached paused and not yet resumed (by session, with
    // when each attached), and when one last attached or was resumed. A page
    // waits inside window.open until its new window is resumed, and a window
    // of the same renderer destroyed while it waits can wedge that renderer
    // for good (its page spins and no session of it answers again): refused
    // windows are closed only once no window.open is under way.
    std::map<std::string, std::chrono::steady_clock::time_point> paused_popups;
    std::chrono::steady_clock::time_point last_popup_step{};
    std::vector<std::function<void()>> deferred_closes;
    bool deferred_closes_armed = false;
    // Resumes a page's paused window; `on_reply` runs once it no longer
    // counts as paused.
    void resume_popup(const std::string& session, std::function<void(DevToolsResult)> on_reply = {});
    // Runs the refused windows' closes once the pages have been quiet for a
    // moment; more than a bound waiting are closed at once, oldest first.
    void flush_refused_closes();
    // Page windows are closed one at a time, each once the one before is
    // destroyed (or after a bound), and none while a window is paused: many
    // windows of one renderer closed at once, or one closed while a sibling
    // waits paused, can wedge that renderer for good.
    // Pop-up windows never reported as created (those refused) wait in a lane
    // of their own behind the pages' closes: after a flood there may be a
    // hundred, and a tab closed then must not wait for every one to go first.
    struct QueuedClose {
        std::string target;
        std::function<void()> send;
    };
    std::deque<QueuedClose> close_queue;
    std::deque<QueuedClose> refused_close_queue;
    std::string close_in_flight;  // the target whose close was sent last
    std::uint64_t close_token = 0;
    bool close_pump_armed = false;
    // Queues `send` (which sends the close of `target`) behind the others of
    // its lane.
    void queue_close(std::string target, std::function<void()> send, bool refused);
    // Queues a Target.closeTarget of a refused target no browser of ours
    // stands for.
    void queue_close_target(const std::string& target);
    // The target went (or its close failed): the next close may go.
    void close_done(const std::string& target);
    void pump_closes();
    // Whether a page's window is paused still (forgetting those paused too long).
    bool any_paused_popup(std::chrono::steady_clock::time_point now);
    // Runs `step` after `delay` in this process, unless one is armed (`armed`).
    void post_once(bool Profile::*armed, void (Profile::*step)(), std::chrono::milliseconds delay);
};

// keys (chromium_keys.cpp): a key call of the application's passes the
// tab's keyboard handler first (a client without one sends it as it is). The message to send (rewritten when the
// handler took only its character), or nothing when the handler took the
// key: the call is then answered as done and the page never sees it.
std::optional<std::string> key_through_handler(Profile& profile, const std::shared_ptr<BrowserState>& state,
                                               const RefPtr<KeyboardHandler>& handler, const Json& message);
// A key call was answered: the handler hears of what the page got.
void key_call_answered(Profile& profile, const std::shared_ptr<BrowserState>& state, std::int64_t id, bool success);

// playing state (chromium_audio.cpp): whether a page plays, from its media
// elements (an isolated world of every document, through a binding of that
// world only) and its audio contexts (the WebAudio domain); told to the
// display handler on each change, at most once per k_audio_report_gap.
inline constexpr std::string_view k_audio_world = "bc-audio";
void watch_audio(Profile& profile, const std::shared_ptr<BrowserState>& state, const std::string& session);
// A browser event the watch reads (handled: true, for its own events only).
bool audio_event(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                 const DevToolsEvent& event);

// saved logins (chromium_logins.cpp): a watch in an isolated world of every
// document reports the main frame's login forms, the focus of their
// user-name fields and the logins that leave the page to the login handler,
// for https and loopback http origins only; fills go into that world.
inline constexpr std::string_view k_login_world = "bc-logins";
void watch_logins(Profile& profile, const std::shared_ptr<BrowserState>& state, const std::string& session);
// A browser event of that watch (handled: true, for its binding only).
bool login_event(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                 const DevToolsEvent& event);
void fill_page_login(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                     std::int64_t form_id, std::string_view origin, std::string_view username,
                     std::string_view password, BrowserHost::LoginFillDone done);

// favicons: the page's icon URLs, read in an isolated world of every
// document (its links rel~=icon, else /favicon.ico of an http(s) origin) at
// load and on each change, reported through a binding of that world only.
inline constexpr std::string_view k_icon_world = "bc-icons";
void watch_icons(Profile& profile, const std::string& session);
// A browser event of that watch (handled: true); calls on_favicon_urlchange.
bool icon_event(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                const DevToolsEvent& event);
// After the main frame's on_load_end: the icon list held back until then.
void deliver_pending_icons(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state);

// permission prompts (chromium_permissions.cpp): a script before each
// document's own holds its calls of the APIs that ask for a permission
// standing at "prompt" until the tab's permission handler answers, over a
// binding of the page's world; the answer is stored as set_content_setting
// stores it and the held call goes on.
void watch_permissions(Profile& profile, const std::string& session);
// A browser event of that watch (handled: true); a context's end drops its
// held requests.
bool permission_event(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                      const DevToolsEvent& event);
// What the page's script sends: "<kind>[,<kind>...] <call number> <0|1>",
// the kinds by their permission names; nothing for anything else.
struct PermissionRequestText {
    std::uint32_t bits = 0;
    std::int64_t call = 0;
    bool gesture = false;
};
std::optional<PermissionRequestText> read_permission_request(std::string_view text);
// The browser closed: its held requests go unanswered with it.
void drop_permission_waits(BrowserState& state);
// A frame of the browser by DevTools id (the main frame for its own id).
RefPtr<Frame> browser_frame(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                            const std::string& frame);

// favicons: BrowserHost::download_image of a Chromium browser.
void download_icon(const std::shared_ptr<BrowserState>& state, std::string url, bool is_favicon,
                   std::uint32_t max_image_size, bool bypass_cache, RefPtr<DownloadImageCallback> callback);

class ChromiumContext final : public RequestContext {
public:
    ChromiumContext(std::shared_ptr<EngineCore> core, std::shared_ptr<Profile> profile);
    ~ChromiumContext() override;
    bool set_preference(std::string_view name, const RefPtr<Value>& value, std::string& error) override;
    bool has_preference(std::string_view name) override;
    bool set_content_setting(std::string_view requesting_url, std::string_view top_level_url, int content_type,
                             int value) override;
    RefPtr<Value> site_permissions(std::string_view url) override;
    bool reset_site_permissions(std::string_view url) override;
    std::string cache_path() override { return m_profile->folder.string(); }
    const std::shared_ptr<Profile>& profile() const { return m_profile; }

private:
    LiveCount m_count;
    std::shared_ptr<Profile> m_profile;
};

// The browser side (chromium_browser.cpp).
RefPtr<Browser> browser_facade(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state);
// UI thread: the download's browser hears of its item once more (its last update).
void report_download_ended(Profile& profile, const std::shared_ptr<DownloadState>& d);
// UI thread: a start_download that failed before any byte is announced and ends interrupted.
void announce_failed_download(Profile& profile, const std::shared_ptr<BrowserState>& requester, const std::string& url);
// Asks for a browser's close on the UI thread.
void request_browser_close(const std::shared_ptr<BrowserState>& state, bool force);
void set_viewport(const std::shared_ptr<BrowserState>& state, Rect bounds);
// Reads the browser's history into its cache (can_go_back, can_go_forward),
// then runs `then` (also when the read failed).
void refresh_history(Profile& profile, const std::shared_ptr<BrowserState>& state, std::function<void()> then);

// The window side (chromium_window.cpp).
RefPtr<BrowserView> make_browser_view(const std::shared_ptr<EngineCore>& core, RefPtr<Client> client, std::string url,
                                      RefPtr<RequestContext> context, RefPtr<BrowserViewDelegate> delegate,
                                      bool without_extensions);
RefPtr<Window> make_window(const std::shared_ptr<EngineCore>& core, RefPtr<WindowDelegate> delegate);
// The view of a browser that exists already (a pop-up's, or an opener's
// stand-in for its delegate's questions); adding it to a window only sizes it.
RefPtr<BrowserView> bound_browser_view(const std::shared_ptr<EngineCore>& core, std::shared_ptr<BrowserState> state,
                                       RefPtr<BrowserViewDelegate> delegate);

// A frame of the browser as the handlers see it (the main frame for its id).
RefPtr<Frame> frame_facade(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                           const std::string& frame, const std::string& url);

// context menu (chromium_context_menu.cpp): a right-click's menu from what
// the page reports under the pointer, through a binding of every document.
void watch_context_menus(Profile& profile, const std::string& session);
// A browser event of that watch (handled: true).
bool context_menu_event(Profile& profile, const std::shared_ptr<BrowserState>& state, const DevToolsEvent& event);
void show_page_menu(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state, int x, int y,
                    BrowserHost::ContextMenuShownCallback shown);
ContextMenuCommandOutcome run_page_menu_command(const std::shared_ptr<EngineCore>& core,
                                                const std::shared_ptr<BrowserState>& state, int command_id,
                                                int event_flags);
bool dismiss_page_menu(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state);

// The origin (scheme://host[:port]) of a URL; empty when it has none.
std::string url_origin(std::string_view url);
// The net error code of a Chromium error text ("net::ERR_ABORTED" -> -3).
int net_error_code(std::string_view error_text);
// Preference checks shared by the global manager and the contexts.
bool check_preference(std::string_view name, const RefPtr<Value>& value, std::string& error);

// file chooser (chromium_file_chooser.cpp): intercepts the page's choosers
// on a browser's session; hands one that opened to the dialog handler.
void enable_file_chooser(Profile& profile, const std::string& session);
void on_file_chooser_opened(Profile& profile, const std::shared_ptr<BrowserState>& state, const Json& params);
// page source (chromium_source.cpp)
// At most this many characters come back in one reply.
inline constexpr std::size_t k_source_slice_characters = 1024 * 1024;
// UI thread. Serialises `frame`'s document by the engine's own serialiser,
// reaching it through an isolated world (the page's own scripts cannot
// change what is read), and hands it to the visitor; a document whose
// answer would not fit one message is serialised in the world and read in
// slices.
void read_frame_source(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                       const std::string& frame, RefPtr<StringVisitor> visitor);
// UI thread. Releases every read in flight of the browser unanswered.
void drop_source_reads(BrowserState& state);
// UI thread. An execution context went (0: all of them).
void forget_source_world(BrowserState& state, int context);
// UI thread. Isolated world `context` came with `frame`'s new document: its
// reads go through it, without a world of their own.
void note_source_world(BrowserState& state, const std::string& frame, int context);

}  // namespace bc::platform::cef::chromium
