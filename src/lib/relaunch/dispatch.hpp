#pragma once

// Following launch links: the first launch's own arguments and the arguments
// that a second launch hands to the running instance.
//
// Threads: open_launch_link runs on the main thread inside the set-up hook;
// handle runs on an async-runtime worker (the single-instance listener).
// Nothing here holds state; everything goes through LaunchActions.

#include <span>
#include <string>
#include <string_view>

#include "lib/relaunch/launch_actions.hpp"
#include "lib/relaunch/link.hpp"

namespace bc::relaunch::dispatch {

// The exit reason of an exit link.
inline constexpr std::string_view exit_reason = "app-link";

// Performs one link: a notification route is activated, an address is opened
// as a tab (at once or when the front end is ready), an exit is requested
// without confirmation and without an exit code.
void follow(LaunchActions& actions, link::Link link);

// First launch: `process_args` are this process's arguments, the program path
// first (it is not considered). Arguments that are not UTF-8 are skipped. The
// best link, if any, is followed; nothing else happens.
void open_launch_link(LaunchActions& actions, std::span<const std::string> process_args);

// Second launch, with its whole argument list (its program path included).
// From the Preparing phase on it is ignored completely. Otherwise the main
// window is raised (un-minimised, shown, focused; the first failing step is
// logged and ends the raising), also when no argument is a link, and then the
// best link is followed.
void handle(LaunchActions& actions, std::span<const std::string> args);

}  // namespace bc::relaunch::dispatch
