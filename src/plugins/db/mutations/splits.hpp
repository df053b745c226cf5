#pragma once

// Split cards: a card that shows two apps of one context side by side
// ("canvasSplit.create", "canvasSplit.restore", "canvasSplit.updateRect"),
// and the split-screen operations that change a split and what the context's
// split-screen view shows in one step ("splitscreen.*").
//
// Runs only on the database thread, inside the transaction of the current
// mutation, through the executor the caller received; keeps no state. The
// card handlers write neither the context runtime nor a group: a created
// split is in no group and not shown, a restored one leaves its group.
//
// The split-screen operations compare ids byte for byte as sent, with each
// other and with the database's lower-case texts: an id in another case is
// another member, although the database would find its row.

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

// "splitscreen.createAndActivateSplit": a new split of the two apps in the
// source app's group, which both apps leave (the split anchors the group's
// new plan), then shown as the context's split; both apps are stamped as
// activated, left first.
Result<void> create_and_activate_split(DbExecutor& executor,
                                       const types::mutation::SplitscreenCreateAndActivateArgs& args);

// "splitscreen.replaceActiveMember": swaps one member of the shown split,
// refused when the split's members or the shown split are not what the
// caller expects. The incoming app leaves its group; the outgoing app and the
// runtime stay as they are.
Result<void> replace_active_member(DbExecutor& executor,
                                   const types::mutation::SplitscreenReplaceActiveMemberArgs& args);

// "splitscreen.closeMember": ends any split of the context. An attached
// closing app is only hidden from the canvas; a free one is removed with
// every split holding it. The remaining app is then shown alone on its side.
Result<void> close_split_member(DbExecutor& executor, const types::mutation::SplitscreenCloseMemberArgs& args);

// "splitscreen.destroyRelation": removes the split and keeps both apps; the
// view shows nothing when it showed that split. A split already gone is not
// an error.
Result<void> destroy_split_relation(DbExecutor& executor, const types::mutation::SplitscreenDestroyRelationArgs& args);

}  // namespace bc::plugins::db::mutations::splits
