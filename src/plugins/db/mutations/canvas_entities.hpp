#pragma once

// Handlers of the canvas cards: moving and scaling apps and notes, and the
// notes themselves (create, restore, update).
//
// Each runs on the database thread inside the mutation's transaction, tests
// its ids and the owner scope before any write, and returns success or the
// first failure; the worker rolls the transaction back on failure.

#include <optional>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/mutations/update.hpp"
#include "plugins/db/types/mutation/canvas_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::canvas_entities {

using connection::DbExecutor;

// Create is a plain INSERT (an existing id fails, deleted or not); restore
// rewrites an existing row of that id, takes it out of its group and clears
// its deleted mark, but never one in a context the current owner cannot see.
enum class CreateMode { Create, Restore };

// Adds position_x, position_y and scale, in that order, for the values that
// are present. Never fails; a value that is not finite goes as null (and the
// NOT NULL column refuses it).
void append_rect_update(update::PartialUpdate& update, std::optional<double> position_x,
                        std::optional<double> position_y, std::optional<double> scale);

// "canvasApp.updateRect" / "canvasNote.updateRect": only the given geometry
// columns change; the card's group is not touched.
Result<void> update_canvas_app_rect(DbExecutor& executor, const types::mutation::RectUpdateArgs& args);
Result<void> update_canvas_note_rect(DbExecutor& executor, const types::mutation::RectUpdateArgs& args);

// "canvasNote.create" / "canvasNote.restore"; the canvas clipboard's paste
// uses Create.
Result<void> create_canvas_note(DbExecutor& executor, const types::mutation::CanvasNoteCreateArgs& args,
                                CreateMode mode);

// "canvasNote.update": colour and/or text, normalised.
Result<void> update_canvas_note(DbExecutor& executor, const types::mutation::CanvasNoteUpdateArgs& args);

}  // namespace bc::plugins::db::mutations::canvas_entities
