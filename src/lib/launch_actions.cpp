#include "lib/launch_actions.hpp"

#include "lib/app_exit/exit.hpp"
#include "plugins/event_queue/event_queue.hpp"
#include "plugins/notifications/activation.hpp"

namespace bc::lib {
namespace {

class ShellMainWindow final : public relaunch::MainWindowControl {
public:
    explicit ShellMainWindow(platform::shell::Window window) : m_window(std::move(window)) {}
    Result<void> unminimize() override { return m_window.unminimize(); }
    Result<void> show() override { return m_window.show(); }
    Result<void> focus() override { return m_window.set_focus(); }

private:
    platform::shell::Window m_window;
};

class ShellLaunchActions final : public relaunch::LaunchActions {
public:
    explicit ShellLaunchActions(platform::shell::AppHandle app) : m_app(std::move(app)) {}

    relaunch::ExitPhase exit_phase() override {
        using P = app_exit::exit::ExitPhase;
        switch (app_exit::exit::current_phase()) {
        case P::Idle: return relaunch::ExitPhase::Idle;
        case P::Confirming: return relaunch::ExitPhase::Confirming;
        case P::Preparing: return relaunch::ExitPhase::Preparing;
        case P::Draining: return relaunch::ExitPhase::Draining;
        case P::Ready: return relaunch::ExitPhase::Ready;
        }
        return relaunch::ExitPhase::Idle;
    }

    std::shared_ptr<relaunch::MainWindowControl> main_window() override {
        auto window = m_app.window("main");
        if (!window) return nullptr;
        return std::make_shared<ShellMainWindow>(std::move(*window));
    }

    void emit_or_queue_open_tab(std::string url, std::optional<types::app_link::LinkContext> context) override {
        plugins::event_queue::event_queue::emit_or_queue_open_tab(m_app, url, std::move(context));
    }

    void activate_notification(plugins::notifications::route::NotificationRoute route) override {
        plugins::notifications::activation::activate(m_app, std::move(route));
    }

    void request_exit(relaunch::ExitConfirmation confirmation, std::optional<int> exit_code,
                      std::string_view reason) override {
        app_exit::exit::request_exit(m_app, confirmation == relaunch::ExitConfirmation::Skip, exit_code, reason);
    }

private:
    platform::shell::AppHandle m_app;
};

}  // namespace

std::unique_ptr<relaunch::LaunchActions> shell_launch_actions(platform::shell::AppHandle app) {
    return std::make_unique<ShellLaunchActions>(std::move(app));
}

}  // namespace bc::lib
