#pragma once

// Taking canvas objects off their canvas: "canvasApp.remove",
// "canvasSplit.remove", "canvasFile.remove", "canvasNote.remove", and the
// removal step of the split-screen operations.
//
// A removal touches only what the current owner can see (anything else is
// passed over without error), takes with every removed app the live splits
// that show it, lets the group fallout regroup what stays before any row
// goes, and then deletes with one statement per table. The schema's triggers
// turn most deletes into soft deletes and clear the references to the rows.
// Runs on the database thread inside the mutation's transaction; on failure
// the worker rolls the whole removal back.

#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/canvas_args.hpp"
#include "plugins/db/types/mutation/group_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::canvas_removal {

using connection::DbExecutor;
using types::mutation::CanvasGroupMemberKind;
using types::mutation::CanvasGroupMemberRef;
using types::mutation::CanvasObjectRemoveArgs;

// One object of `kind`; an empty id is refused before any SQL.
Result<void> remove_one(DbExecutor& executor, CanvasGroupMemberKind kind, const CanvasObjectRemoveArgs& args);

// The members in their order (callers pass one or two). A reference listed
// twice is refused ("canvas members to delete must not contain duplicates")
// before anything runs.
Result<void> remove_members(DbExecutor& executor, const std::vector<CanvasGroupMemberRef>& members);

// The rows of the query of splits that show removed apps, as split
// references in row order; "canvas split id is invalid" for a row without a
// text id.
Result<std::vector<CanvasGroupMemberRef>> parse_split_rows(const connection::Rows& rows);

}  // namespace bc::plugins::db::mutations::canvas_removal
