#pragma once

// The folder a context's file browser opens: the context's own folder in the
// application's local data folder, created (mode 0700) when it is missing,
// so that a new context's files page lists an empty folder instead of a
// missing one. Only a live context of the current owner has one here: an id
// the context pool does not hold is refused and nothing is created.
//
// Reply {"path": <the context's folder>, "home": <the home folder, or null>}:
// the front end also needs the home folder, as the file browser keeps
// places relative to it.
//
// Errors ({"code", "message"}):
//   400 "invalid context id"                  not a context's id (empty, too
//                                             long, other bytes than
//                                             [0-9A-Za-z_-])
//   404 "context '<id>' not found"            no live context of the current
//                                             owner has this id (ids are
//                                             UUIDs, lower case, hyphenated:
//                                             another spelling names none)
//   500 "failed to read contexts: <cause>"    the database could not answer
//   500 "failed to create the context folder <quoted path>: <system error>"
//   500 "Unexpected internal error"           the local data folder cannot
//                                             be resolved (the cause is logged)
//
// Blocking (one read by the context's key on the reader thread, then the
// disk): runs on a runtime task.

#include <expected>
#include <string_view>

#include "plugins/data_root/paths.hpp"
#include "plugins/db/state/db_state.hpp"
#include "types/error.hpp"
#include "util/json.hpp"

namespace bc::plugins::files {

// Longer than any id the application makes (UUIDs are 36 bytes).
inline constexpr std::size_t context_id_max_bytes = 64;

std::expected<Json, types::error::Error> context_folder(const db::state::DbState& db, std::string_view context_id,
                                                        const browser::paths::PathsQuery& query);

}  // namespace bc::plugins::files
