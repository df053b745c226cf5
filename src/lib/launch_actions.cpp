/*
 * Implements the relaunch interfaces on top of the running application. ShellLaunchActions keeps
 * the app handle and an optional callback that raises the application window. It looks up the main
 * window on request and wraps it in a ShellMainWindow, which gets its own copy of the callback.
 * Links, notifications and exit requests are forwarded to the event queue, the activation code and
 * the exit flow.
 */
#include "lib/launch_actions.hpp"

#include "lib/app_exit/exit.hpp"
#include "plugins/event_queue/event_queue.hpp"
#include "plugins/notifications/activation.hpp"

namespace bc::lib {
namespace {

class ShellMainWindow final : public relaunch::MainWindowControl {
public:
    ShellMainWindow(platform::shell::Window window, std::function<Result<void>()> raise_app_window)
        : m_window(std::move(window)), m_raise_app_window(std::move(raise_app_window)) {}
    Result<void> unminimize() override { return m_window.unminimize(); }
    Result<void> show() override { return m_window.show(); }
    // The window the person sees is the application window's: it comes to
    // the front with the main window's focus.
    Result<void> focus() override {
        // The main window must take the focus first. If that fails, BC_TRY returns the failure and
        // the application window is not raised.
        BC_TRY(m_window.set_focus());
        // The callback may be empty, and calling an empty std::function throws, hence the test. A
        // failure to raise becomes the result of focus().
        if (m_raise_app_window) BC_TRY(m_raise_app_window());
        return {};
    }

private:
    platform::shell::Window m_window;
    std::function<Result<void>()> m_raise_app_window;
};

class ShellLaunchActions final : public relaunch::LaunchActions {
public:
    ShellLaunchActions(platform::shell::AppHandle app, std::function<Result<void>()> raise_app_window)
        : m_app(std::move(app)), m_raise_app_window(std::move(raise_app_window)) {}

    relaunch::ExitPhase exit_phase() override {
        using P = app_exit::exit::ExitPhase;
        // Translates the exit flow's enum into the relaunch one name by name, so the two need not
        // share numeric values. With no default label, compilers that check switches can warn when
        // a phase is added.
        switch (app_exit::exit::current_phase()) {
            case P::Idle: return relaunch::ExitPhase::Idle;
            case P::Confirming: return relaunch::ExitPhase::Confirming;
            case P::Preparing: return relaunch::ExitPhase::Preparing;
            case P::Draining: return relaunch::ExitPhase::Draining;
            case P::Ready: return relaunch::ExitPhase::Ready;
        }
        // Reached only for a value outside the listed phases, which is then treated as Idle.
        return relaunch::ExitPhase::Idle;
    }

    std::shared_ptr<relaunch::MainWindowControl> main_window() override {
        // Looked up afresh on each call, so the result reflects whether the window exists now.
        // Callers must be ready for a null pointer.
        auto window = m_app.window("main");
        if (!window) return nullptr;
        // The callback is copied, not moved, because later calls need it again.
        return std::make_shared<ShellMainWindow>(std::move(*window), m_raise_app_window);
    }

    void emit_or_queue_open_tab(std::string url, std::optional<types::app_link::LinkContext> context) override {
        plugins::event_queue::event_queue::emit_or_queue_open_tab(m_app, url, std::move(context));
    }

    void activate_notification(plugins::notifications::route::NotificationRoute route) override {
        plugins::notifications::activation::activate(m_app, std::move(route));
    }

    void request_exit(relaunch::ExitConfirmation confirmation, std::optional<int> exit_code,
                      std::string_view reason) override {
        // The exit flow takes a bool: Skip becomes true and any other confirmation value false.
        // The reason is passed on as a view, so its text must stay alive during the call.
        app_exit::exit::request_exit(m_app, confirmation == relaunch::ExitConfirmation::Skip, exit_code, reason);
    }

private:
    platform::shell::AppHandle m_app;
    std::function<Result<void>()> m_raise_app_window;
};

}  // namespace

std::unique_ptr<relaunch::LaunchActions> shell_launch_actions(platform::shell::AppHandle app,
                                                              std::function<Result<void>()> raise_app_window) {
    return std::make_unique<ShellLaunchActions>(std::move(app), std::move(raise_app_window));
}

}  // namespace bc::lib
