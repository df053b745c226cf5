#pragma once

// The application's handle without the rest of the shell: what code that
// holds, emits through, posts to or reads the managed state of the running
// application needs. app.hpp adds the builder, the run events and the
// records the shell is built from; window.hpp the windows and web views.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/events.hpp"
#include "platform/shell/state.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::windowing {
class WindowServer;
}  // namespace bc::platform::windowing

namespace bc::platform::shell {

namespace bridge {
class EventMessage;
namespace wire {
struct TabFrameHeader;
class TabFrameMessage;
}  // namespace wire
}  // namespace bridge

namespace assets {
struct LoadedAsset;
}  // namespace assets

namespace detail {
struct ShellCore;
}  // namespace detail

class App;
class AssetScope;
class Authority;
class Plugin;
class ResourceTable;
class Webview;
class Window;
struct Invoke;
struct InvokeOutcome;
struct InvokeRequest;
struct FrontendSink;
struct WindowConfig;

// How a caller takes replies. Tree: every reply as a value, ready text
// parsed first (tests and in-process callers). Text: ready text passed on
// as it is, for the bridge to send unchanged.
enum class ReplyForm : std::uint8_t { Tree, Text };

// Receives the outcome of one call, exactly once, on the thread that answers.
using InvokeCallback = runtime::UniqueFunction<void(InvokeOutcome)>;

// How far the front end is behind: the most messages waiting to go out on one
// connection, and the count at which such a connection is dropped.
struct OutgoingQueue {
    std::size_t queued = 0;
    std::size_t bound = 0;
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

}  // namespace bc::platform::shell
