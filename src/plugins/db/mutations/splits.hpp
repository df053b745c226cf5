#pragma once

// Split cards: a card that shows two apps of one context side by side
// ("canvasSplit.create", "canvasSplit.restore", "canvasSplit.updateRect"),
// and the checks and reads that the split-screen operations share with them.
//
// Runs only on the database thread, inside the transaction of the current
// mutation, through the executor the caller received; keeps no state. The
// handlers write neither the context runtime nor a group: a created split is
// in no group and not shown, a restored one leaves its group.

#include <optional>
#include <string>
#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/mutations/canvas_entities.hpp"
#include "plugins/db/types/mutation/canvas_args.hpp"
#include "plugins/db/types/mutation/split_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::splits {

using canvas_entities::CreateMode;
using connection::DbExecutor;

// A live split's context and apps, as the database writes them (lower case).
struct SplitMembers {
    std::string context_id;
    std::string left_app_id;
    std::string right_app_id;

    friend bool operator==(const SplitMembers&, const SplitMembers&) = default;
};

// The context is visible ("context {} is missing or unavailable"), then the
// left and then the right app is a live app of it ("canvasApp {} is missing
// or belongs to another context"). Neither that the apps differ nor that they
// are free of other splits is tested. A failing test is returned unchanged.
Result<void> ensure_canvas_split_members(DbExecutor& executor, std::string_view context_id,
                                         std::string_view left_app_id, std::string_view right_app_id);

// The live split's members, or none; no owner scope, so callers test their
// context first and compare. Failure context "failed to query split members".
Result<std::optional<SplitMembers>> split_members(DbExecutor& executor, std::string_view split_id);

// Whether the app, live in that visible context, is attached; none when it
// is not found there. Failure context "failed to query canvas app for split
// close".
Result<std::optional<bool>> canvas_app_for_split_close(DbExecutor& executor, std::string_view context_id,
                                                       std::string_view app_id);

// "canvasSplit.create" / "canvasSplit.restore". Create is a plain INSERT (an
// existing id fails, deleted or not). Restore rewrites the row of that id
// outside any group and undeleted, but refuses a row of a context the current
// owner cannot see ("canvasSplit {} is missing or unavailable") and a live
// row of another context ("canvasSplit {} belongs to another context"); a
// live grouped row first leaves its group through the fallout.
Result<void> create_canvas_split(DbExecutor& executor, const types::mutation::CanvasSplitCreateArgs& args,
                                 CreateMode mode);

// "canvasSplit.updateRect": only the given geometry columns; none given, no
// statement. A split that is not visible: "canvasSplit {} is missing or
// unavailable".
Result<void> update_canvas_split_rect(DbExecutor& executor, const types::mutation::RectUpdateArgs& args);

}  // namespace bc::plugins::db::mutations::splits
