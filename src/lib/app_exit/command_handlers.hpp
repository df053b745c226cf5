#pragma once

// The front end's exit commands, one function each, handed their read
// arguments: they hand them to the exit flow (app_exit) and answer null.
// Synchronous; on the web-view message thread.

#include <cstdint>
#include <string_view>
#include <optional>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::app_exit::command_handlers {

using dispatch::CommandCall;
using dispatch::Reply;

// request_app_exit: an exit asked for by the front end, with confirmation
// unless `confirm` is false; `exit_code` absent means 0.
Reply request_app_exit(const platform::shell::AppHandle& app, std::string_view caller, bool confirm,
                       std::optional<std::int32_t> exit_code);

// confirm_app_exit: the user's answer to the exit confirmation.
Reply confirm_app_exit(const platform::shell::AppHandle& app, std::string_view caller, bool confirmed);

// confirm_app_exit_prepared: the front end's acknowledgement of a prepare
// request; acts only for the web view "main".
Reply confirm_app_exit_prepared(const platform::shell::Webview& caller, std::uint64_t request_id, bool succeeded);

// The exit's public types by declared name (what its events carry).
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

// The table's entry: unpacks the row's arguments and calls one of the above.
Reply handle_command(CommandCall& call);

}  // namespace bc::app_exit::command_handlers
