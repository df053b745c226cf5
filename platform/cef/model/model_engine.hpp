#pragma once

// The model engine: deterministic, in-process, every behaviour scriptable.
//
// Its UI thread is a StandaloneUiLoop pumped by hand (standalone(): tests
// move a ManualClock, so 50, 250 or 4000 ms delays pass without sleeping)
// or the shell's main thread (on_shell()). Windows are windows of a window
// server: its own one (standalone) or the shell's.
//
// Handler order of one main-frame load (the order Chromium reports):
//   on_before_browse (true cancels: nothing else follows; Chromium asks it
//   for the navigations the system starts, not for a page's own)
//   [refused: on_load_error(main, code, text, url) and nothing else]
//   [with set_external_protocols(true), a scheme the engine cannot load
//    (mailto:, tel:, an app's own): the
//    resource handler's on_protocol_execution; allowed, the desktop's opener
//    runs on a worker (external_launch.hpp); then on_load_error(main,
//    kErrAborted) and nothing else]
//   on_loading_state_change(true, back, forward)   (history before the commit)
//   [certificate error: on_certificate_error; false gives on_load_error(main,
//    code), on_loading_state_change(false)]
//   the resource handler for the main document (cancelled: on_load_error
//    (main, -20 net::ERR_BLOCKED_BY_CLIENT), on_loading_state_change(false))
//   [error:  on_load_error(main, code, text, url), on_loading_state_change(false)]
//   on_load_start(main, transition)
//   on_address_change(main, url)
//   on_title_change(default_title(url))   (a new entry, not back/forward or reload)
//   on_title_change(title)   (each title only when it differs from the one shown)
//   on_load_start(sub) and on_load_end(sub, 200) for each sub-frame
//   [never finishes: stops here, is_loading stays true; stop_load then gives
//    on_load_error(main, kErrAborted, "net::ERR_ABORTED", url) and
//    on_loading_state_change(false)]
//   the resource handler for each planned sub-resource
//   on_loading_progress_change(1.0)
//   on_load_end(main, status)
//   on_favicon_urlchange(icons)   (when the plan has icons)
//   on_loading_state_change(false, back, forward)   (history after the commit)
// Each load runs in one UI task; load_url, reload, go_back, go_forward and
// stop_load post it from any thread. A browser's creation: adding its view to
// a window posts on_after_created (then the view delegate's
// on_browser_created), and the first load is posted after it. A close posts
// on_before_close; one requested before on_after_created was delivered waits
// for it. DevTools replies are posted; every observer of the browser gets
// each one: on_dev_tools_message first, and when that answers false,
// on_dev_tools_method_result. A script "location.href = <JSON string>;" run
// in a frame navigates that frame, as a page would.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/engine.hpp"
#include "platform/image/image.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/windowing/server.hpp"
#include "runtime/clock.hpp"

namespace bc::platform::cef::model {

struct ModelCore;

struct ModelNotificationAction {
    std::string origin;
    std::string id;
    NotificationAction action = NotificationAction::Click;
    bool operator==(const ModelNotificationAction&) const = default;
};

// The largest page message passed on to the client; pages control them.
inline constexpr std::size_t kMaxPageMessageBytes = 16 * 1024 * 1024;

// How a created request context reports its initialisation.
enum class ContextInit {
    immediate,        // posted at once
    held,             // waits for release_held_contexts()
    never,            // never reported
    without_context,  // reported, with null
    creation_fails,   // cef_request_context_create_context gives null
};

struct LoadPlan {
    // refused: the engine refuses the URL before any load (an invalid or
    // too long URL): on_before_browse, then on_load_error only.
    enum class Outcome { finish, error, never_finishes, refused };
    Outcome outcome = Outcome::finish;
    int http_status = 200;
    int error_code = kErrNameNotResolved;
    std::string error_text = "net::ERR_NAME_NOT_RESOLVED";
    // Default: the committed URL.
    std::optional<std::string> title;
    // Commits at another URL (a redirect).
    std::optional<std::string> redirect_to;
    std::vector<std::string> sub_frames;
    // The HTTP status each sub-frame's document came with, by its URL (200
    // for one not named here).
    std::map<std::string, int> sub_frame_statuses;
    std::vector<std::string> favicon_urls;
    // The page's beforeunload handler asks before the page goes: a close
    // without force of such a page, once the user interacted with it (a
    // mouse press through "Input.dispatchMouseEvent"), shows a beforeunload
    // dialog, which the engine accepts (logged at debug). Without that
    // interaction no dialog is shown, as in Chromium.
    bool asks_before_unload = false;
    // The page's sub-resources, each asked of the resource handler once the
    // frames loaded (the main document is asked before it commits).
    std::vector<std::pair<std::string, ResourceType>> resources;
    // The server's certificate fails with this net error: the request
    // handler's on_certificate_error decides (false cancels the load).
    std::optional<int> certificate_error;
    // The load ends this long after it committed, by the loop's clock (0: at
    // once); a stop, close or later navigation in between ends it first.
    std::chrono::milliseconds finish_after{0};
};

// The agent the model sends when no handler sets one.
inline constexpr std::string_view kModelUserAgent = "Mozilla/5.0 (X11; Linux x86_64) ModelEngine/1.0";

// One request as it left the engine (or did not).
struct ResourceRecord {
    std::string url;
    ResourceType type = ResourceType::main_frame;
    bool sent = true;
    std::string user_agent;
    friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

// What became of a permission prompt or a media request.
struct PermissionOutcome {
    // The handler took it (else the engine's own prompt shows).
    bool handled = false;
    // The prompt's id (0 for a media request).
    std::uint64_t prompt_id = 0;
    std::optional<PermissionResult> result;
    bool cancelled = false;
    std::optional<std::uint32_t> allowed;
};

// The answer of one DevTools method: the "result" (success) or "error" JSON.
struct DevToolsAnswer {
    bool success = true;
    std::string payload = "{}";
};

struct ScriptRun {
    std::int64_t frame_id = 0;
    std::string code;
    std::string script_url;
    int start_line = 0;
    friend bool operator==(const ScriptRun&, const ScriptRun&) = default;
};

// Calls that can be made to fail.
enum class Fault {
    browser_view_create,
    window_create,
    value_create,
    password_entry_create,
    add_dev_tools_observer,
    send_dev_tools_message,
    set_preference,
    set_content_setting,
    site_permissions,
    reset_site_permissions,
    password_visit,
    password_import,
    extension_visit,
    manager_observer,
    // page source: every frame reports itself invalid
    frame_invalid,
};

enum class Manager { preference, profile, password, extension, notification };

// The binary the model takes a profile to run on: the shell, or the full
// browser when its folder has an installed extension (profile_extensions.hpp).
enum class ModelBinary { shell, full };

// How delete_profile answers. Even under succeed, a path that is not an
// absolute, real folder (a symlink, a missing path, "." or ".." parts) fails
// and nothing is removed.
enum class ProfileDeletion { succeed, fail, drop };

struct CallRecord {
    std::string call;
    std::string thread;
    bool on_ui = false;
};

// A scripted CSV import: its result, and conflicts to ask about first.
struct CsvImportPlan {
    int imported = 0;
    int failed = 0;
    std::vector<PasswordImportFailure> failures;
    std::vector<RefPtr<PasswordEntry>> conflicts;
};

// One installed extension: what its getters answer and how its action behaves.
struct ModelExtension {
    std::string id;
    std::string name;
    std::string short_name;
    std::string description;
    std::string version;
    std::string path;
    std::map<int, std::string> icon_paths;  // by size; a size not here answers ""
    std::string homepage_url;
    bool enabled = true;
    std::uint32_t disable_reasons = 0;
    // Three lists, so that unequal lengths can be scripted; page_count
    // answers the kinds' length unless set.
    std::vector<std::string> page_urls;
    std::vector<std::string> page_titles;
    std::vector<std::int32_t> page_kinds;
    std::optional<std::uint32_t> page_count;
    int click_answer = 0;                                  // 0, 1 (pop-up) or 2 (clicked)
    bool has_icon = true;                                  // false: action_icon answers none
    std::map<float, std::vector<std::uint8_t>> icon_pngs;  // by scale; empty: an empty image
    int icon_pixel_size = 16;
    std::optional<std::string> badge_text;  // none: no badge
    std::uint32_t badge_text_color = 0;
    std::uint32_t badge_background = 0;
    std::string menu_json;
    // The menu items execute_action_context_menu runs.
    std::vector<std::string> runnable_items;
    int popup_answer = 1;
};

// file chooser
// What a page asks of a file dialog.
struct FileDialogAsk {
    int mode = kFileDialogOpen;
    std::string title;
    std::string default_file_path;
    std::vector<std::string> accept_filters;
    std::vector<std::string> accept_extensions;
    std::vector<std::string> accept_descriptions;
};

// What became of a file dialog: whether the handler took it, and its answer
// (only the first counts; `answers` counts every call).
struct FileDialogOutcome {
    bool handled = false;
    bool answered = false;
    bool cancelled = false;
    std::vector<std::string> paths;
    int answers = 0;
};

// How a scripted download runs: its bytes (generated from `seed`, byte i
// being (i * 131 + seed) & 0xFF), the bytes of each progress step (none: all
// in one step), an interruption after `cut_after` bytes, and a failure before
// any byte (an HTTP error or no answer). Unscripted URLs: one byte, one step.
struct ModelDownloadPlan {
    std::int64_t size = 1;
    std::uint32_t seed = 0;
    std::vector<std::int64_t> steps;
    std::optional<std::int64_t> cut_after;
    bool fails = false;
    bool unknown_total = false;
    // What the server proposes; empty: the URL's last segment.
    std::string suggested_name;
};

// favicons
// How download_image answers one URL: the HTTP status and the sizes the
// file holds (an icon file may hold several; none: no image), or never.
struct ImagePlan {
    int http_status = 200;
    std::vector<image::Bitmap> frames;
    bool never_answers = false;
};

// One download_image call as it was made.
struct ImageRequest {
    std::string url;
    bool is_favicon = false;
    std::uint32_t max_image_size = 0;
    bool bypass_cache = false;
    friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
};

// page source
// How get_source answers for a frame at one URL. deliver: posted to the UI
// thread; hold: kept until release_held_sources (a renderer that never
// answers), and released unanswered when the renderer dies or the browser
// closes; release: the visitor is released unanswered.
struct SourcePlan {
    enum class Answer { deliver, hold, release };
    Answer answer = Answer::deliver;
    // None: "<html><head></head><body></body></html>".
    std::optional<std::u16string> text;
};

// context menu
// One item of a model menu.
using ModelMenuItem = ContextMenuEntry;

// A context menu asked for in a page: the engine's own menu before the
// handler edits it, and where it was asked for.
struct ContextMenuRequest {
    std::size_t frame_index = 0;
    std::uint32_t type_flags = kContextMenuTypePage;
    std::string selection_text;
    std::vector<ModelMenuItem> items;
    // The engine hands the handler no params, or no model.
    bool without_params = false;
    bool without_model = false;
    // The rest of what lay under the pointer (its flags and selection are
    // the fields above).
    ContextMenuFacts facts;
    // For a right-click (BrowserHost::show_context_menu): the page kept the
    // click for itself.
    bool prevented = false;
};

struct ContextMenuShown {
    // The menu as the handler left it.
    std::vector<ModelMenuItem> items;
    // run_context_menu took it; otherwise the engine shows its own.
    bool shown_by_handler = false;
};

class ModelEngine final : public Engine {
public:
    // The calling thread becomes the UI thread (pumped by hand) and the main
    // thread of the engine's own window server.
    static std::shared_ptr<ModelEngine> standalone(std::shared_ptr<runtime::Clock> clock);
    // The shell's main thread is the UI thread; windows go on its server.
    static std::shared_ptr<ModelEngine> on_shell(shell::AppHandle app);
    ~ModelEngine() override;

    // --- Engine
    bool currently_on(ThreadId thread) const override;
    bool post_task(ThreadId thread, RefPtr<Task> task) override;
    bool post_delayed_task(ThreadId thread, RefPtr<Task> task, std::int64_t delay_ms) override;
    RefPtr<BrowserView> browser_view_create(RefPtr<Client> client, std::string_view url,
                                            const BrowserSettings& settings, RefPtr<RequestContext> request_context,
                                            RefPtr<BrowserViewDelegate> delegate) override;
    RefPtr<Window> window_create_top_level(RefPtr<WindowDelegate> delegate) override;
    RefPtr<RequestContext> request_context_create_context(const RequestContextSettings& settings,
                                                          RefPtr<RequestContextHandler> handler) override;
    RefPtr<PreferenceManager> preference_manager_get_global() override;
    RefPtr<ProfileManager> profile_manager_get_global() override;
    RefPtr<PasswordManager> password_manager_get_global() override;
    RefPtr<ExtensionManager> extension_manager_get_global() override;
    RefPtr<NotificationManager> notification_manager_get_global() override;
    RefPtr<Value> value_create() override;
    RefPtr<PasswordEntry> password_entry_create(std::string_view url, std::string_view username,
                                                std::string_view password, std::string_view note) override;
    void shutdown() override;
    EngineCounts counts() const override;

    // --- scripting, any thread unless noted
    // The standalone loop (null on the shell).
    StandaloneUiLoop* standalone_loop() const;
    // UI thread, standalone: runs every ready task.
    std::size_t pump();
    windowing::WindowServer& window_server() const;

    void set_context_init(ContextInit init);
    // Posts the held initialisations; returns how many.
    std::size_t release_held_contexts();

    // The plan of every load of exactly `url` (others finish with 200).
    void script_load(std::string url, LoadPlan plan);
    // Browsers whose close never completes (until cleared).
    void set_never_closes(bool never);
    // A close without force is refused (a page's beforeunload kept it).
    void set_beforeunload_keeps(bool keeps);

    // DevTools: one responder per method. Defaults: "Page.enable" {},
    // "Page.addScriptToEvaluateOnNewDocument" {"identifier":"1"},
    // "Page.captureScreenshot" {"data":<a JPEG's base64>},
    // "Page.resetNavigationHistory" {}, "Input.dispatchMouseEvent" {}; any
    // other method answers the error
    // {"code":-32601,"message":"'<method>' wasn't found"}.
    void set_dev_tools_answer(std::string method, DevToolsAnswer answer);
    // The next answers of `method` fail with these error payloads, in order.
    void queue_dev_tools_failure(std::string method, std::string error_payload);
    // Replies of `method` wait for release_held_replies().
    void hold_dev_tools_replies(std::string method, bool hold);
    std::size_t release_held_replies();
    // The exact texts sent to a browser, in order.
    std::vector<std::string> dev_tools_sent(std::int32_t browser_id) const;
    // UI thread: an event from the agent to every observer of the browser
    // (a Page.screencastFrame whose parameters are read goes to
    // on_screencast_frame, as the engines hand frames on).
    void emit_dev_tools_event(std::int32_t browser_id, std::string_view method, std::string_view params);

    std::vector<ScriptRun> scripts_run(std::int32_t browser_id) const;
    // UI thread: a page-bridge message from the main frame (frame_index 0)
    // or a sub-frame (1, 2, ...). False when there is no such frame. One of
    // more than kMaxPageMessageBytes is dropped with a warning.
    bool send_process_message(std::int32_t browser_id, std::size_t frame_index, std::string_view message);
    // UI thread: the renderer dies; the browser stays valid.
    bool crash_renderer(std::int32_t browser_id);
    // UI thread: a page of the browser opens a window. The life-span
    // handler's on_before_popup decides; an allowed one becomes a browser
    // with the opener's client, its view offered to the opener's view
    // delegate (get_delegate_for_popup_browser_view, then
    // on_popup_browser_view_created before the pop-up's on_after_created);
    // when the delegate declines, the engine shows it in a window of its
    // own. False: no such browser, or the pop-up was cancelled.
    bool open_popup(std::int32_t browser_id, std::string_view url, WindowOpenDisposition disposition,
                    bool user_gesture = true);
    // The settings a browser was made with (a pop-up's as on_before_popup
    // left them); nothing once it closed.
    std::optional<BrowserSettings> browser_settings(std::int32_t browser_id) const;
    // The browser whose page opened this pop-up.
    std::optional<std::int32_t> opener_of(std::int32_t browser_id) const;
    // UI thread: a link of the main frame (frame_index 0) or a sub-frame
    // asks for its target in a new tab or window: the request handler's
    // on_open_urlfrom_tab answer (true: cancelled); nothing without the frame.
    std::optional<bool> open_link(std::int32_t browser_id, std::size_t frame_index, std::string_view url,
                                  WindowOpenDisposition disposition, bool user_gesture);
    // UI thread: the user presses a key in the page; true when the page
    // received it (the keyboard handler's on_pre_key_event let it pass).
    std::optional<bool> press_key(std::int32_t browser_id, const KeyEvent& event);
    // UI thread: the page starts or stops playing; the display handler hears
    // of a change (false: no such browser).
    bool set_playing(std::int32_t browser_id, bool playing);
    // UI thread: the page asks for a permission prompt or for media access.
    std::optional<PermissionOutcome> show_permission_prompt(std::int32_t browser_id, std::string_view origin,
                                                            std::uint32_t permissions);
    std::optional<PermissionOutcome> request_media_access(std::int32_t browser_id, std::string_view origin,
                                                          std::uint32_t permissions);
    // Any thread: a prompt's outcome as it stands now (answers that came
    // after show_permission_prompt returned included); the last 256 prompts.
    std::optional<PermissionOutcome> permission_outcome(std::uint64_t prompt_id) const;
    // UI thread: the page that asked went; the handler hears the prompt was dismissed.
    void dismiss_permission_prompt(std::int32_t browser_id, std::uint64_t prompt_id);
    // saved logins. UI thread: the main frame's document shows login form
    // `form_id` whose action goes to `action_url` (empty: the document's
    // own), its fields shown on the page or not; the login handler hears of
    // it when the document's origin is one logins are kept for. False: no
    // such browser, or an origin that is not watched.
    bool show_login_form(std::int32_t browser_id, std::int64_t form_id, std::string_view action_url = {},
                         bool fields_shown = true);
    // The page changes a form's action (a page that moves it after a fill).
    bool set_login_form_action(std::int32_t browser_id, std::int64_t form_id, std::string_view action_url);
    // The person focuses the form's user-name field lying at `field`.
    bool focus_login_field(std::int32_t browser_id, std::int64_t form_id, Rect field);
    // A login leaves the page (a submit, or a typed password and a navigation).
    bool submit_login(std::int32_t browser_id, std::string_view username, std::string_view password);
    struct LoginFillRecord {
        std::int64_t form_id = 0;
        std::string username, password;
        friend bool operator==(const LoginFillRecord&, const LoginFillRecord&) = default;
    };
    // Any thread: what fill_login wrote into the browser's forms, in order.
    std::vector<LoginFillRecord> login_fills(std::int32_t browser_id) const;
    // Whether URLs of schemes the engine cannot load take the protocol road
    // (off by default: the model then loads every URL it is given, and no
    // test starts the desktop's opener unasked).
    void set_external_protocols(bool on);
    // The requests of a browser as the resource handler left them, in order.
    std::vector<ResourceRecord> resource_requests(std::int32_t browser_id) const;
    // The browser ids in creation order, closed ones included.
    std::vector<std::int32_t> browser_ids() const;
    std::vector<std::string> history(std::int32_t browser_id) const;

    void fail(Fault fault, bool failing = true);
    void set_manager_absent(Manager manager, bool absent = true);
    // Content-setting types the engine cannot apply (answered false, never listed).
    void set_unappliable_content_types(std::set<int> types);
    // UI thread: a permission entry as the engine would list it (managed,
    // embargoed, odd types or values) for the site of `url`.
    void inject_site_permission(const RefPtr<RequestContext>& context, std::string_view url, int type, int value,
                                bool is_default, bool is_managed, bool is_embargoed);
    // A preference the store knows, with its type.
    void add_known_preference(std::string name, ValueType type);
    // What was set (null when never set), globally or on a context.
    RefPtr<Value> preference(const RefPtr<RequestContext>& context, std::string_view name) const;

    void set_profile_deletion(ProfileDeletion mode);
    std::vector<std::string> deleted_profiles() const;
    // The binary the profile of `cache_path` runs on (nothing: no browser of it lives).
    std::optional<ModelBinary> profile_binary(std::string_view cache_path) const;

    // Passwords: the next add/update/remove answer this code (0 to 5).
    void set_password_result(int code);
    // The global password manager from now on (the sealed store, say);
    // null goes back to the scripted one.
    void install_password_manager(RefPtr<PasswordManager> manager);
    std::vector<RefPtr<PasswordEntry>> passwords() const;
    void set_csv_import(CsvImportPlan plan);
    // Extensions. Reports reach the observers on the calling thread (the
    // tests call them on the UI thread); a status-0 set_enabled or uninstall
    // reports in a task posted after it answered.
    // Installs (or, by id, replaces) an extension and reports it.
    void install_extension(ModelExtension extension, bool is_update = false);
    // Without a report: replaces the record of that id (a badge change, say).
    void set_extension(ModelExtension extension);
    void report_extension_load_error(std::optional<std::string> path, std::optional<std::string> error, int code);
    // The status (0 to 4) of the next enable/uninstall answers.
    void set_extension_status(int status);
    // The installed shell handler (null before set_shell_handler), and an
    // extension object for its requests (null for an unknown id).
    RefPtr<ExtensionShellHandler> extension_shell_handler() const;
    RefPtr<Extension> extension_object(std::string_view id);
    // UI thread: the handler hears that the extension's action changed for
    // `browser` (null: for every tab), and that its pop-up of `browser` closed.
    void update_extension_action(std::string_view id, const RefPtr<Browser>& browser);
    // Pop-ups open per browser id, as open_action_popup opened them.
    std::vector<std::string> open_extension_popups(std::int32_t browser_id) const;
    // UI thread: a notification raised by a page.
    void raise_notification(const WebNotification& notification);
    // UI thread: the page closed a notification it raised.
    void close_notification(const WebNotification& notification);
    // The person's actions the notification manager was told of, in order.
    std::vector<ModelNotificationAction> notification_actions() const;

    // The journal of calls with their threads; strict mode records a UI-only
    // call made elsewhere as a violation (and the call does nothing).
    void set_strict(bool strict);
    // Whether calls are journaled and DevTools messages kept (dev_tools_sent),
    // with the image requests and the file dialogs' outcomes (off, a
    // dialog's ticket finds nothing); on by default. A long run (a
    // benchmark) turns it off so the engine's records do not grow with it.
    void set_recording(bool recording);
    std::vector<CallRecord> journal() const;
    std::vector<std::string> violations() const;

    // file chooser
    // The X11 window the browser's host reports (none by default).
    void set_native_window(std::int32_t browser_id, std::optional<std::uint64_t> window);
    // UI thread: a page of the browser asks for a file dialog; the dialog
    // handler decides (none: the engine's own, not handled). A ticket for
    // file_dialog_outcome; nothing without the browser.
    std::optional<std::uint64_t> open_file_dialog(std::int32_t browser_id, FileDialogAsk ask);
    // Any thread. The dialog's outcome so far.
    FileDialogOutcome file_dialog_outcome(std::uint64_t ticket) const;

    // downloads
    // Every download of exactly `url` runs by this plan.
    void script_download(std::string url, ModelDownloadPlan plan);
    // Any thread: a page of the browser begins a download (a link, an
    // attachment): the download handler's can_download is asked first.
    void begin_page_download(std::int32_t browser_id, std::string url);
    // Where partial files are written (default: a folder of the profile's
    // cache path, or of the system's temporary folder for in-memory ones).
    void set_download_staging(std::string folder);
    // Scripted steps run only while released (default: released); held, each
    // step waits for release_download_steps(n).
    void hold_download_steps(bool hold);
    void release_download_steps(std::size_t steps);

    // favicons
    // download_image of exactly `url` answers by this plan: the largest frame
    // within max_image_size, else the smallest scaled down to it. Unscripted
    // URLs answer 404 with no image. A download that never answers keeps
    // its callback until the browser closes.
    void script_image(std::string url, ImagePlan plan);
    std::vector<ImageRequest> image_requests() const;
    // Callbacks of never-answering downloads still held.
    std::size_t pending_image_callbacks() const;

    // messenger channel
    // UI thread: as send_process_message, from a document of `sender_origin`
    // (send_process_message passes the origin of the frame's URL).
    bool send_process_message_from(std::int32_t browser_id, std::size_t frame_index, std::string_view message,
                                   std::string_view sender_origin);

    // page source
    // The source of every frame at exactly `url` (others: the default plan).
    void script_source(std::string url, SourcePlan plan);
    // UI thread: answers the held get_source calls of every browser, with
    // their text (deliver) or by releasing them unanswered; returns how many.
    std::size_t release_held_sources(bool deliver);
    // get_source calls made so far (any answer).
    std::size_t source_calls() const;
    // context menu
    // UI thread: the user asks for a context menu in a frame of the browser:
    // on_before_context_menu edits the menu, then run_context_menu decides
    // who shows it. The menu stays open until a command or a dismissal.
    // Nothing without the browser or the frame.
    std::optional<ContextMenuShown> open_context_menu(std::int32_t browser_id, ContextMenuRequest request);
    // UI thread: the user chooses an item of the open menu, then the menu
    // closes (on_context_menu_dismissed). The handler's answer; when it is
    // false the engine ran its own command (engine_menu_commands). Any item
    // of the menu shown can be chosen, disabled ones too, as the custom
    // engine build reports the application's own entry. Nothing without an
    // open menu or without that item in it.
    std::optional<bool> choose_context_menu_command(std::int32_t browser_id, int command_id, int event_flags = 0);
    // UI thread: the open menu closes unused; false when none was open.
    bool dismiss_context_menu(std::int32_t browser_id);
    // What the next right-click in the browser finds (BrowserHost::
    // show_context_menu): without one, a plain page. Empty items: the
    // engine's own entries for what lies there.
    void plan_context_menu(std::int32_t browser_id, ContextMenuRequest request);
    // The commands the engine ran itself, in order.
    std::vector<int> engine_menu_commands(std::int32_t browser_id) const;
    // UI thread: the engine reports a notification without its object.
    void raise_absent_notification();

private:
    ModelEngine(std::shared_ptr<UiLoop> loop, std::shared_ptr<ModelCore> core);

    std::shared_ptr<ModelCore> m_core;
};

}  // namespace bc::platform::cef::model
