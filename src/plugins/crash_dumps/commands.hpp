#pragma once

// The front-end commands of crash dumps, entered by the dispatcher once a call's
// arguments are read and checked (see bindings/commands/command_rows.inc for
// each row's parameters and error form):
//   get_crash_dumps_enabled
//   set_crash_dumps_enabled
//
// Runs on the thread of the command's arm: the web-view message thread for
// synchronous rows, a runtime task for asynchronous ones.

#include <cstdint>
#include <optional>
#include <string_view>

#include "bindings/commands/command_call.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::crash_dumps::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call);

// The codes a crash-dump command fails with, as the bare strings it answers.
enum class CrashDumpsError : std::uint8_t { Forbidden, Busy, Unsupported, Failed };

constexpr auto json_enum(json::Tag<CrashDumpsError>) {
    using E = CrashDumpsError;
    return json::enumeration<E>(
        "CrashDumpsError",
        {{E::Forbidden, "forbidden"}, {E::Busy, "busy"}, {E::Unsupported, "unsupported"}, {E::Failed, "failed"}});
}

// The crash-dump commands' public types by their declared names; nullopt for
// a name that is not one of them.
std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::plugins::crash_dumps::commands
