/*
 * Turns launch arguments into at most one link and that link into one LaunchActions call. Both
 * entry points leave the choice to link::choose and the action to follow; handle also checks the
 * exit phase and raises the window before following.
 */
#include "lib/relaunch/dispatch.hpp"

#include <vector>

#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::relaunch::dispatch {
namespace {

constexpr std::string_view dispatch_log_target = "brindlecourt_lib::relaunch::dispatch";

// Has one overload per alternative of Link::Value, so a new kind of link does not compile until it
// is handled here. The non-const references let the route, address and context be moved out.
struct DispatchFollow {
    LaunchActions& actions;

    void operator()(link::Link::Notification& n) const { actions.activate_notification(std::move(n.route)); }
    void operator()(link::Link::Open& o) const {
        actions.emit_or_queue_open_tab(std::move(o.url), std::move(o.context));
    }
    void operator()(link::Link::Exit&) const {
        actions.request_exit(ExitConfirmation::Skip, std::nullopt, exit_reason);
    }
};

void dispatch_raise_main_window(LaunchActions& actions) {
    const std::shared_ptr<MainWindowControl> window = actions.main_window();
    if (!window) {
        bc::log::write(bc::log::Level::Warn, dispatch_log_target, "[show_main_window] main window is missing");
        return;
    }
    Result<void> step = window->unminimize();
    // Each step runs only if the one before succeeded, so step ends up holding the first error.
    if (step) step = window->show();
    if (step) step = window->focus();
    if (!step) {
        bc::log::warn(dispatch_log_target, "[show_main_window] failed to raise the main window: {}", step.error());
    }
}

}  // namespace

void follow(LaunchActions& actions, link::Link link) {
    // The visitor takes non-const references, which need a named variable rather than a temporary.
    link::Link::Value value = std::move(link).into_value();
    std::visit(DispatchFollow{actions}, value);
}

void open_launch_link(LaunchActions& actions, std::span<const std::string> process_args) {
    // Taking subspan(1) of an empty span would be undefined behaviour.
    if (process_args.empty()) return;
    std::vector<std::string> args;
    for (const std::string& arg : process_args.subspan(1)) {
        if (util::text::is_valid_utf8(arg)) args.push_back(arg);
    }
    if (auto chosen = link::choose(args)) follow(actions, std::move(*chosen));
}

void handle(LaunchActions& actions, std::span<const std::string> args) {
    if (actions.exit_phase() >= ExitPhase::Preparing) return;
    std::optional<link::Link> chosen = link::choose(args);
    dispatch_raise_main_window(actions);
    if (chosen) follow(actions, std::move(*chosen));
}

}  // namespace bc::relaunch::dispatch
