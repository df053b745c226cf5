#pragma once

// The model engine's inner state, shared by its objects.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cef/model/model_engine.hpp"
#include "platform/cef/server_window.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef::model {

class ModelContext;
class ModelBrowserView;
struct OpenContextMenu;  // context menu (model_browser.cpp)

struct FrameState {
    std::int64_t id = 0;
    std::string url;
};

struct BrowserState {
    std::int32_t id = 0;
    RefPtr<Client> client;
    RefPtr<RequestContext> context;
    // The delegate of the browser's view (asked about the pop-ups it opens).
    RefPtr<BrowserViewDelegate> view_delegate;
    BrowserSettings settings;
    // The browser whose page opened this one (0: none).
    std::int32_t opener_id = 0;
    std::string initial_url;
    std::vector<std::string> history;
    int index = -1;
    bool loading = false;
    bool created_reported = false;
    bool close_pending = false;
    bool close_started = false;
    bool closed = false;
    bool muted = false;
    bool playing = false;  // set_playing
    bool agent_attached = false;
    // The document shown asks before it unloads, and the user interacted
    // with it (both reset by each commit of the main frame).
    bool asks_before_unload = false;
    bool user_activated = false;
    std::string title;
    FrameState main;
    std::vector<FrameState> subs;
    std::vector<std::pair<std::uint64_t, RefPtr<DevToolsMessageObserver>>> observers;
    std::vector<std::string> sent;
    std::vector<ScriptRun> scripts;
    std::vector<ResourceRecord> resources;
    // The screencast: on while started, a frame of this size per ack.
    bool screencasting = false;
    std::int32_t screencast_width = 0;
    std::int32_t screencast_height = 0;
    std::int64_t screencast_session = 0;
    // Frames sent and not yet acknowledged: like the real engine, one at a time.
    int screencast_unacked = 0;
    // file chooser
    std::optional<std::uint64_t> native_window;
    // saved logins: the forms of the main frame's document (dropped at each
    // of its commits) and what fill_login wrote.
    struct LoginForm {
        std::string action;
        bool shown = true;
    };
    std::map<std::int64_t, LoginForm> login_forms;
    std::vector<ModelEngine::LoginFillRecord> login_fills;
    // favicons: callbacks of downloads that never answer, released at the close.
    std::vector<RefPtr<DownloadImageCallback>> pending_images;
    // page source: get_source calls held by their plan, with their answer.
    struct HeldSource {
        RefPtr<StringVisitor> visitor;
        std::u16string text;
        bool cut = false;
    };
    std::vector<HeldSource> held_sources;
};

struct HeldReply {
    std::int32_t browser_id;
    std::string method;
    int message_id;
    DevToolsAnswer answer;
};

struct PermissionEntry {
    int type;
    int value;
    bool is_default;
    bool is_managed;
    bool is_embargoed;
};

struct DownloadRun;  // model_downloads.cpp

// The first answer given to a prompt or a media request.
struct PermissionAnswer {
    std::mutex mutex;
    PermissionOutcome outcome;
    bool answered = false;
    PermissionOutcome taken(bool handled) {
        std::lock_guard lock(mutex);
        auto out = outcome;
        out.handled = handled;
        return out;
    }
    template <class F>
    void answer(F set) {
        std::lock_guard lock(mutex);
        if (std::exchange(answered, true)) return;
        set(outcome);
    }
};

// The binary a profile's first browser would run it on now.
ModelBinary wanted_model_binary(std::string_view cache_path);

struct ModelCore : LiveCounters {
    mutable std::mutex mutex;
    // The last prompts shown and how each stands (permission_outcome).
    std::deque<std::pair<std::uint64_t, std::shared_ptr<PermissionAnswer>>> prompt_answers;
    std::shared_ptr<UiLoop> loop;
    StandaloneUiLoop* standalone = nullptr;
    std::unique_ptr<windowing::WindowServer> own_server;
    windowing::WindowServer* server = nullptr;

    std::atomic<std::int32_t> next_browser_id{1};
    std::atomic<std::int64_t> next_frame_id{1};
    std::atomic<std::uint64_t> next_observer_id{1};
    std::atomic<bool> shut_down{false};

    // scripting, under mutex
    ContextInit context_init = ContextInit::immediate;
    std::vector<std::pair<RefPtr<ModelContext>, RefPtr<RequestContextHandler>>> held_contexts;
    std::map<std::string, LoadPlan, std::less<>> plans;
    bool never_closes = false;
    bool beforeunload_keeps = false;
    bool external_protocols = false;
    std::map<std::string, DevToolsAnswer, std::less<>> answers;
    std::map<std::string, std::deque<std::string>, std::less<>> failures;
    std::set<std::string, std::less<>> held_methods;
    std::vector<HeldReply> held_replies;
    std::map<std::int32_t, std::shared_ptr<BrowserState>> browsers_by_id;
    // The binary each profile (by cache path) runs on while a browser of it
    // lives, chosen by its extensions folder when its first browser came;
    // and the restarts waiting for its last browser to close.
    std::map<std::string, ModelBinary, std::less<>> profile_binaries;
    std::map<std::string, std::vector<std::function<void(bool)>>, std::less<>> restart_waiters;
    std::vector<std::int32_t> browser_order;
    std::set<Fault> faults;
    std::set<Manager> absent;
    std::set<int> unappliable;
    std::map<std::string, ValueType, std::less<>> known_prefs;
    std::map<std::string, RefPtr<Value>, std::less<>> global_prefs;
    ProfileDeletion deletion = ProfileDeletion::succeed;
    std::vector<std::string> deleted;
    int password_result = 0;
    // Handed out instead of the scripted manager when set.
    RefPtr<PasswordManager> installed_passwords;
    std::vector<RefPtr<PasswordEntry>> passwords;
    std::set<std::string> never_saved;
    std::vector<std::pair<std::uint64_t, RefPtr<PasswordObserver>>> password_observers;
    CsvImportPlan csv_plan;
    std::vector<ModelExtension> extensions;
    int extension_status = 0;
    // Pop-ups by browser id: the extension ids, in opening order.
    std::map<std::int32_t, std::vector<std::string>> extension_popups;
    std::vector<std::pair<std::uint64_t, RefPtr<ExtensionObserver>>> extension_observers;
    RefPtr<ExtensionShellHandler> shell_handler;
    std::vector<std::pair<std::uint64_t, RefPtr<WebNotificationObserver>>> notification_observers;
    // What the person did with notifications, in order: {origin, id, action}.
    std::vector<ModelNotificationAction> notification_actions;
    // favicons
    std::map<std::string, ImagePlan, std::less<>> image_plans;
    std::vector<ImageRequest> image_requests;
    // page source
    std::map<std::string, SourcePlan, std::less<>> sources;
    std::size_t source_calls = 0;
    // context menu: the open menu of each browser, and the commands the
    // engine ran itself
    std::map<std::int32_t, std::shared_ptr<OpenContextMenu>> open_menus;
    std::map<std::int32_t, std::vector<int>> engine_menu_commands;
    std::map<std::int32_t, ContextMenuRequest> planned_menus;

    // downloads, under mutex
    std::map<std::string, ModelDownloadPlan, std::less<>> download_plans;
    std::string download_staging;
    bool hold_download_steps = false;
    std::size_t released_download_steps = 0;
    std::vector<runtime::Task> held_download_steps;
    std::atomic<std::uint32_t> next_download_id{1};
    // Downloads whose save prompt is open, under mutex.
    std::vector<std::shared_ptr<DownloadRun>> prompted_downloads;

    // journal, under journal_mutex
    mutable std::mutex journal_mutex;
    bool strict = false;
    // Off: neither the journal nor the messages sent are kept (long runs).
    bool recording = true;
    std::vector<CallRecord> journal;
    std::vector<std::string> violations;

    bool on_ui() const { return loop->currently_on(); }
    // Records a call; false when strict mode refuses a UI-only call off the UI thread.
    bool enter(std::string_view call, bool ui_only);
    bool failing(Fault fault) const;
    bool absent_manager(Manager manager) const;
    // Posts to the UI thread; a refused task is kept for ever.
    void post(runtime::Task task);
    // file chooser: the outcome of each dialog a page opened, by ticket.
    std::mutex file_dialog_mutex;
    std::map<std::uint64_t, std::shared_ptr<FileDialogOutcome>> file_dialogs;
    std::uint64_t next_file_dialog = 1;
    // Flips between the engine's coordinates and the window server's.
};

// Counts one live model object for as long as it lives.
using ObjectCount = LiveCount<ModelCore>;

// A registration whose release runs `remove` (on the UI thread, as every
// engine object's destruction).
class ModelRegistration final : public Registration {
public:
    ModelRegistration(std::shared_ptr<ModelCore> core, std::function<void()> remove)
        : m_count(core, &core->registrations), m_remove(std::move(remove)) {}
    ~ModelRegistration() override {
        if (m_remove) m_remove();
    }

private:
    ObjectCount m_count;
    std::function<void()> m_remove;
};

class ModelContext final : public RequestContext {
public:
    ModelContext(std::shared_ptr<ModelCore> core, RequestContextSettings settings);
    bool set_preference(std::string_view name, const RefPtr<Value>& value, std::string& error) override;
    bool has_preference(std::string_view name) override;
    bool set_content_setting(std::string_view requesting_url, std::string_view top_level_url, int content_type,
                             int value) override;
    RefPtr<Value> site_permissions(std::string_view url) override;
    bool reset_site_permissions(std::string_view url) override;
    std::string cache_path() override;

    void inject(std::string_view url, PermissionEntry entry);
    RefPtr<Value> preference(std::string_view name) const;

private:
    ObjectCount m_count;
    const RequestContextSettings m_settings;
    mutable std::mutex m_mutex;
    std::map<std::string, RefPtr<Value>, std::less<>> m_prefs;
    std::map<std::string, std::vector<PermissionEntry>, std::less<>> m_permissions;  // by origin
};

// The browser side (model_browser.cpp).
RefPtr<Browser> browser_facade(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state);
// downloads (model_downloads.cpp): start_download (host) or a page's own
// download (page: can_download is asked first).
enum class DownloadOrigin { host, page };
void begin_model_download(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state,
                          std::string url, std::string suggested_name, DownloadOrigin origin);
// UI thread, as `state` closes: its open save prompts go with it, their
// downloads cancelled before the browser reports its close.
void end_prompted_downloads(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state);
// A white JPEG image of the size (1..4096 each way), in base64, as the
// screencast carries it.
std::string solid_jpeg_base64(std::int32_t width, std::int32_t height);
std::shared_ptr<BrowserState> create_browser(const std::shared_ptr<ModelCore>& core, RefPtr<Client> client,
                                             std::string url, RefPtr<RequestContext> context,
                                             std::function<void(const RefPtr<Browser>&)> after_created);
// UI thread: closes a browser (force skips beforeunload).
void close_browser_now(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state, bool force);
void deliver_reply(const std::shared_ptr<ModelCore>& core, const HeldReply& reply);

// The request side (model_requests.cpp), UI thread.
// Whether the engine hands the URL's scheme to the operating system.
bool is_os_scheme(const ModelCore& core, std::string_view url);
// Asks the client's resource handler about one request and records it; true
// when the request goes on.
bool ask_resource(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state,
                  const RefPtr<Client>& client, const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                  std::string_view url, ResourceType type);
// The road of a URL of such a scheme in `frame`: the protocol question, the
// opener, then the aborted load.
void run_os_scheme(const RefPtr<Client>& client, const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                   std::string_view url);

// The window side (model_window.cpp).
RefPtr<BrowserView> make_browser_view(const std::shared_ptr<ModelCore>& core, RefPtr<Client> client, std::string url,
                                      RefPtr<RequestContext> context, RefPtr<BrowserViewDelegate> delegate);
RefPtr<Window> make_window(const std::shared_ptr<ModelCore>& core, RefPtr<WindowDelegate> delegate);
// The view of a browser that exists already (a pop-up's, or an opener's
// stand-in for its delegate's questions); adding it to a window only sizes it.
RefPtr<BrowserView> bound_browser_view(const std::shared_ptr<ModelCore>& core, std::shared_ptr<BrowserState> state,
                                       RefPtr<BrowserViewDelegate> delegate);

// The origin (scheme://host[:port]) of a URL; the URL itself when it has none.
std::string origin_of(std::string_view url);

}  // namespace bc::platform::cef::model
