#pragma once

// The application shell: Builder -> App -> AppHandle.
//
//   Builder builder;
//   builder.plugin(os_plugin()).manage(MyState{}).invoke_handler(dispatch).setup(hook);
//   App app = BC_TRY(builder.build(context));
//   int code = BC_TRY(app.run(on_run_event));
//
// Building runs the plugins' set-ups in registration order. run() turns the
// calling thread into the main thread and runs the event loop there: it
// creates the context's windows, runs the set-up hook, delivers Ready to the
// run-event handler, then runs posted closures in FIFO order until an exit is
// requested and not prevented, delivers Exit and returns 0.
//
// Ownership: the shell's state lives in one shared core that every AppHandle,
// Window and Webview refers to. The run-event handler, the set-up hook and
// posted closures run only on the main thread; the window model, the managed
// states, the event registry and the listeners are guarded for use from any
// thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/shell/app_config.hpp"
#include "platform/shell/asset_scope.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/authority.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/shell/resources.hpp"
#include "platform/shell/state.hpp"
#include "platform/shell/window.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {

namespace bridge {
class EventMessage;
namespace wire {
struct TabFrameHeader;
class TabFrameMessage;
}  // namespace wire
}  // namespace bridge

class App;

// What the shell is built from (subsystem 3 generates the real one; tests
// may give only windows).
struct AppContext {
    // The windows made when the loop starts (mapped from config.app.windows).
    std::vector<WindowConfig> windows{};
    AppConfig config{};
    PackageInfo package{};
    Icon default_window_icon{};
    // The embedded front end; when set, the web views' assets come from it
    // (unless the builder was given another source).
    std::optional<assets::AssetProvider> assets{};
    // The core API first; injected when config.app.with_global_script_api.
    std::vector<GlobalScript> global_scripts{};
    // The permission authority's one-shot producer; without one every plugin
    // command is refused ("runtime authority has neither resolved data nor a
    // builder").
    AuthorityProducer authority = {};
};

// ---- run events ---------------------------------------------------------------

struct ReadyEvent {};

// The application is asked to quit: by the platform (no code), when the last
// window is gone (no code), or by AppHandle::exit (its code). The handler may
// prevent it; the loop then goes on.
class ExitRequestedEvent {
public:
    explicit ExitRequestedEvent(std::optional<int> code) : m_code(code) {}
    std::optional<int> code() const { return m_code; }
    void prevent_exit() { m_prevented = true; }
    bool is_prevented() const { return m_prevented; }

private:
    std::optional<int> m_code;
    bool m_prevented = false;
};

struct ExitEvent {};

struct WindowRunEvent {
    WindowEvent event;
};

// The platform hands the running application URLs to open.
struct OpenedEvent {
    std::vector<std::string> urls;
};

// The user activates the running application again.
struct ReopenEvent {};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent, WindowRunEvent, OpenedEvent, ReopenEvent>;

// Called on the main thread for every run event, in the order they happen.
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
// Runs once on the main thread when the loop starts, after the context's
// windows exist and before Ready.
using SetupHook = std::function<Result<void>(App&)>;

// How far the front end is behind: the most messages waiting to go out on one
// connection, and the count at which such a connection is dropped.
struct OutgoingQueue {
    std::size_t queued = 0;
    std::size_t bound = 0;
};

// Where events and channel messages for the front end go: the connections of
// one web view (installed by the loopback bridge, see bridge_sink). Called
// from any thread; a member left empty drops what it would carry.
struct FrontendSink {
    std::function<Result<void>(const Webview& target, std::string_view event, const Json& payload)> event;
    std::function<Result<void>(const Webview& target, std::uint32_t channel, const Json& data)> channel;
    // After a web view's window was destroyed (its token no longer works).
    std::function<void(const Webview& gone)> webview_destroyed;
    // The web view's outgoing queue; empty: nothing is ever queued.
    std::function<OutgoingQueue(const Webview& target)> queue = {};
    // One binary message to one connection of the web view: false (and
    // `done` never called) without it; else `done(written)` is called once.
    std::function<bool(const Webview& target, std::uint64_t connection, std::shared_ptr<const std::string> message,
                       std::function<void(bool written)> done)>
        binary = {};
    // One tab frame to one connection of the web view, its image already in
    // the message the bridge sends; as `binary`, and false for a refused header.
    std::function<bool(const Webview& target, std::uint64_t connection, const bridge::wire::TabFrameHeader& header,
                       bridge::wire::TabFrameMessage&& frame, std::function<void(bool written)> done)>
        tab_frame = {};
    // Whether that connection is open.
    std::function<bool(const Webview& target, std::uint64_t connection)> connection_open = {};
    // When set, takes the place of `event`: the emission with its frame text,
    // written once however many web views and sockets it reaches.
    std::function<Result<void>(const Webview& target, const bridge::EventMessage& message)> event_message = {};
    // When set, false means no page would take an event of this name, so an
    // emission need not look for web views at all.
    std::function<bool(std::string_view event)> wants = {};
};

// A command call entering the shell.
struct InvokeRequest {
    std::string webview_label;
    std::string command;
    InvokeBody payload = Json::object();
    // The bridge connection that carries the call (0: none).
    std::uint64_t connection = 0;
};

// ---- the handle ---------------------------------------------------------------

class WeakAppHandle;

// Why call_on_main did not run its step.
enum class MainCallFailure : std::uint8_t {
    NotPosted,  // "the event loop has ended"
    Dropped,    // "the event loop ended before the call ran"
    TimedOut,   // "timed out after {} ms"
};

struct MainCallError {
    MainCallFailure kind;
    std::string text;
};

class AppHandle {
public:
    // Posts `task` to the main thread's FIFO. Closures posted before run()
    // wait for the loop. Fails with "the event loop has ended" afterwards.
    Result<void> run_on_main(runtime::Task task) const;
    // Runs `task` at once when called on the main thread; otherwise posts it
    // like run_on_main.
    Result<void> run_on_main_thread(runtime::Task task) const;
    // Runs `step` on the main thread and waits until it has run, at most
    // `timeout` by the shell's clock. At once on the main thread and while the
    // loop is not running. A step that has not started when the wait gives up
    // never runs, unless `run_late` is set (then it still runs later).
    // Posts `step` to the main thread and returns at once. When the step has
    // not started within `timeout` by the shell's clock, or the loop ends
    // before it runs (or has ended), `on_missed` is called once instead (on
    // a timer thread or the calling thread: keep it quick, never blocking),
    // and the step is skipped
    // unless `run_late` is set. At once on the main thread and while the
    // loop is not running. For replies sent from the step itself, without a
    // thread waiting for it.
    void call_on_main_async(std::function<void()> step, runtime::Duration timeout,
                            std::function<void(MainCallError)> on_missed, bool run_late = false) const;
    std::expected<void, MainCallError> call_on_main(std::function<void()> step,
                                                    runtime::Duration timeout = runtime::Duration::max(),
                                                    bool run_late = false) const;
    // True on the thread running the event loop.
    bool is_main_thread() const;
    // The loop is running (run() started and has not ended).
    bool is_running() const;

    // The headless window server the windows live on; its state belongs to
    // the main thread (see platform/windowing/server.hpp).
    windowing::WindowServer& window_server() const;
    // The shell's clock: the window server's timers and the bounded waits.
    const std::shared_ptr<runtime::Clock>& clock() const;

    std::optional<Window> window(std::string_view label) const;
    // Live windows in creation order.
    std::vector<Window> windows() const;
    std::optional<Webview> webview(std::string_view label) const;
    // The live web view that owns a bridge token.
    std::optional<Webview> webview_for_token(std::string_view token) const;
    // Creates a window and its web view. Fails for an invalid or taken label
    // ("a window with label `{}` already exists").
    Result<Window> create_window(WindowConfig config) const;

    // Managed state (see StateRegistry).
    StateRegistry& states() const;
    template <class T>
    bool manage(T value) const {
        return states().manage<T>(std::move(value));
    }
    // The state of type T; asking for one that was never registered is a bug.
    template <class T>
    T& state() const {
        T* value = states().try_get<T>();
        assert_state_present(value != nullptr);
        return *value;
    }
    template <class T>
    T* try_state() const {
        return states().try_get<T>();
    }

    // What the plugins hold for web views between calls.
    ResourceTable& resources() const;

    EventRegistry& event_registry() const;
    // Emits to every web view; in-process listeners of the name are called
    // too. Fails for an illegal name (nothing is sent) or with the first
    // delivery failure.
    Result<void> emit(std::string_view event, const Json& payload) const;
    // Emits to the web views labelled (or in a window labelled) `label`.
    Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) const;
    // The fullest outgoing queue of the web views that emit_to(label) reaches
    // ({0, 0} when none is connected): lets a producer of many events wait
    // for a slow reader instead of having its connection dropped.
    OutgoingQueue outgoing_queue(std::string_view label) const;
    // A binary message to one bridge connection of the web view labelled
    // `webview_label` (see FrontendSink::binary); false without it.
    bool send_binary(std::string_view webview_label, std::uint64_t connection,
                     std::shared_ptr<const std::string> message, std::function<void(bool written)> done) const;
    // A tab's frame (its id, size, sequence number and JPEG image) to one
    // bridge connection of the web view (see FrontendSink::tab_frame): the
    // bridge writes its header into the frame's message, the image written
    // there before is not copied. False without it, or for a refused header.
    bool send_tab_frame(std::string_view webview_label, std::uint64_t connection,
                        const bridge::wire::TabFrameHeader& header, bridge::wire::TabFrameMessage&& frame,
                        std::function<void(bool written)> done) const;
    // Whether that bridge connection is open.
    bool connection_open(std::string_view webview_label, std::uint64_t connection) const;
    // Emits under the registered event name of a record type; fails with
    // "event type {} is not registered" when it has none.
    Result<void> emit_type(std::string_view type_name, const Json& payload) const;
    ListenerId listen(std::string event, EventListener listener,
                      std::optional<std::string> target = std::nullopt) const;
    void unlisten(ListenerId id) const;

    // Asks the application to quit as the platform would (ExitRequested
    // without a code, delivered on the main thread; the handler may prevent
    // it).
    void request_exit() const;
    // Ends the loop with `code`: ExitRequested with the code (which the
    // handler may still prevent), then Exit.
    void exit(int code) const;
    // The code of the exit that ended the loop, if it had one.
    std::optional<int> exit_code() const;

    // Platform inputs, delivered on the main thread as Opened and Reopen.
    void post_opened(std::vector<std::string> urls) const;
    void post_reopen() const;

    // Runs a command for a web view, in-process or from the bridge: plugin
    // calls ("plugin:<name>|<command>") go to the plugin, all others to the
    // invoke handler, on the calling thread. `on_outcome` is called exactly
    // once. A plugin call runs only when the permission table grants it to
    // the web view's window ("Command {} not allowed by ACL" otherwise, logged
    // once per web view and command) and carries the grants' scopes; the
    // application's own commands pass unchecked. Unknown names are rejected
    // with "Command {} not found", unknown plugins with "plugin {} not
    // found", an unknown web view with "webview not found". `form` says
    // whether ready reply text reaches `on_outcome` as it is.
    void invoke(InvokeRequest request, InvokeCallback on_outcome, ReplyForm form = ReplyForm::Tree) const;
    // Spawns `task` with the call on the async runtime (the asynchronous
    // responder). If the runtime refuses it the call is dropped (outcome
    // Dropped).
    void respond_async(Invoke call, runtime::UniqueFunction<void(Invoke)> task) const;
    // Calls made through invoke() whose answer slot is still held: not yet
    // answered, or still being handed to their handler. A call leaves the
    // count when it is answered or let go unanswered (Dropped), and the
    // callback it was given is released before it does.
    std::size_t calls_in_flight() const;

    void set_frontend_sink(FrontendSink sink) const;
    // An asset of the web views' root; see assets::AssetSource.
    Result<std::optional<assets::LoadedAsset>> asset(std::string_view path) const;
    // The plugins' initialisation scripts in plugin order, joined by
    // newlines (the bridge puts its own script before it), after the
    // context's global scripts but the first (the core API, which is the
    // bridge's own script) when the global script API is on.
    std::string init_script() const;

    // The files of the local disk that pages may load (the asset protocol).
    AssetScope& asset_scope() const;
    // The Content-Security-Policy of a served HTML page (its path below the
    // web view's root): the context's application policy with the bridge's
    // origin filled in and the page's script hashes in script-src (the
    // exempt directives untouched). Nothing when the context has no policy.
    std::optional<std::string> page_policy(std::string_view page, std::string_view bridge_origin) const;

    // A plugin by name, or null.
    Plugin* plugin(std::string_view name) const;
    // The command-permission authority (see authority.hpp).
    Authority& authority() const;
    // The plugins in set-up order.
    std::vector<std::string> plugin_names() const;

    // A handle that does not keep the shell alive; for values the shell
    // itself owns (managed state), which would otherwise hold their owner.
    WeakAppHandle downgrade() const;

private:
    friend class WeakAppHandle;
    friend class App;
    friend class Builder;
    friend class Webview;
    friend class Window;
    friend struct Invoke;
    friend class ChannelSender;
    friend struct detail::ShellCore;
    explicit AppHandle(std::shared_ptr<detail::ShellCore> core) : m_core(std::move(core)) {}
    static void assert_state_present(bool present);

    std::shared_ptr<detail::ShellCore> m_core;
};

class WeakAppHandle {
public:
    WeakAppHandle() = default;
    // The handle while the shell still exists.
    std::optional<AppHandle> lock() const;

private:
    friend class AppHandle;
    explicit WeakAppHandle(std::weak_ptr<detail::ShellCore> core) : m_core(std::move(core)) {}

    std::weak_ptr<detail::ShellCore> m_core;
};

// ---- the process's handle -----------------------------------------------------

// The process-wide application handle (APP_HANDLE), published once by the
// application's bootstrap for callbacks that have no handle of their own.
// Any thread.
std::optional<AppHandle> global_app_handle();
// False (and no change) when one is set already.
bool set_global_app_handle(AppHandle app);
namespace testing {
// Tests that run several applications in one process.
void clear_global_app_handle();
}  // namespace testing

// ---- the application ----------------------------------------------------------

class App {
public:
    App(App&&) noexcept = default;
    App& operator=(App&&) noexcept = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Tears the plugins down (in reverse order), e.g. stops the
    // single-instance listener, and drops closures that never ran; handles
    // still held elsewhere stay safe to use (posting then fails).
    ~App();

    const AppHandle& handle() const { return m_handle; }

    // Runs the event loop on the calling thread (see the top of this file).
    // Fails when a context window cannot be created, when the set-up hook
    // fails ("Failed to setup app: ..."), or when run() was called before.
    Result<int> run(RunEventHandler handler = {});

private:
    friend class Builder;
    explicit App(AppHandle handle) : m_handle(std::move(handle)) {}

    AppHandle m_handle;
};

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept = default;
    Builder& operator=(Builder&&) noexcept = default;

    // Plugins are set up in the order they were added; names must be unique.
    Builder& plugin(std::unique_ptr<Plugin> plugin);

    // Registers a managed state (the first registration of a type wins).
    template <class T>
    Builder& manage(T value) {
        m_handle.states().manage<T>(std::move(value));
        return *this;
    }

    // Installs the handler of the application's commands; replaces (drops) an
    // earlier one.
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);
    // The web views' assets (default: the embedded front end).
    Builder& asset_source(assets::AssetSource source);
    // Lets plugin calls pass without the permission check: only for the
    // benchmark that measures what the check costs.
    Builder& testing_without_command_gate();
    // The clock and screens of the window server (default: the real clock
    // and one 1920x1080 screen at scale 1). Before build().
    Builder& window_server(std::shared_ptr<runtime::Clock> clock, std::vector<windowing::Screen> screens = {});

    // Starts the context's permission producer on its builder thread, then
    // runs the plugins' set-ups in order. Fails with "failed to spawn runtime
    // authority builder thread", with the first plugin's failure, under
    // "failed to set up plugin `{}`", or for a repeated plugin name ("plugin
    // `{}` is registered twice"). Uses the builder up.
    Result<App> build(AppContext context);

private:
    AppHandle m_handle;
};

}  // namespace bc::platform::shell
