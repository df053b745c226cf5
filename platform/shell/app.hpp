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
#include "platform/shell/app_handle.hpp"
#include "platform/shell/asset_scope.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/authority.hpp"
#include "platform/shell/events.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/plugin.hpp"
#include "platform/shell/resources.hpp"
#include "platform/shell/state.hpp"
#include "platform/shell/window.hpp"
#include "platform/windowing/server.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::shell {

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
