#pragma once

// Handlers of the canvas cards: app cards (create, restore, update), notes
// (create, restore, update), files and folders (create, reference, position),
// and moving and scaling apps and notes.
//
// Each runs on the database thread inside the mutation's transaction, tests
// its ids and the owner scope before any write, and returns success or the
// first failure; the worker rolls the transaction back on failure.

#include <cstddef>
#include <optional>
#include <span>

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

// Characters (Unicode scalar values) kept of an app's name; the rest is cut.
inline constexpr std::size_t canvas_app_name_limit = 4096;
// The longest file path and file name a canvas file may carry, in characters
// of the text as sent (surrounding blanks count).
inline constexpr std::size_t canvas_file_path_limit = 32767;
inline constexpr std::size_t canvas_file_name_limit = 255;

// Adds position_x, position_y and scale, in that order, for the values that
// are present. Never fails; a value that is not finite goes as null (and the
// NOT NULL column refuses it).
void append_rect_update(update::PartialUpdate& update, std::optional<double> position_x,
                        std::optional<double> position_y, std::optional<double> scale);

// "canvasApp.updateRect" / "canvasNote.updateRect": only the given geometry
// columns change; the card's group is not touched.
Result<void> update_canvas_app_rect(DbExecutor& executor, const types::mutation::RectUpdateArgs& args);
Result<void> update_canvas_note_rect(DbExecutor& executor, const types::mutation::RectUpdateArgs& args);

// "canvasApp.create" / "canvasApp.restore". Restore refuses a row of a
// context the current owner cannot see ("canvasApp {} is missing or
// unavailable") and a live row of another context ("canvasApp {} belongs to
// another context"); a soft-deleted row follows contextId.
Result<void> create_canvas_app(DbExecutor& executor, const types::mutation::CanvasAppCreateArgs& args, CreateMode mode);

// "canvasApp.update": only the given columns, in one statement; none given,
// no statement.
Result<void> update_canvas_app(DbExecutor& executor, const types::mutation::CanvasAppUpdateArgs& args);

// "canvasFile.create", "canvasFile.updateReference",
// "canvasFile.updatePosition". Texts are stored as sent; blankness is judged
// on the trimmed text (Unicode white space), lengths on the whole text.
Result<void> create_canvas_file(DbExecutor& executor, const types::mutation::CanvasFileCreateArgs& args);
Result<void> update_canvas_file_reference(DbExecutor& executor,
                                          const types::mutation::CanvasFileUpdateReferenceArgs& args);
Result<void> update_canvas_file_position(DbExecutor& executor,
                                         const types::mutation::CanvasFileUpdatePositionArgs& args);

// "canvasNote.create" / "canvasNote.restore"; the canvas clipboard's paste
// uses Create.
Result<void> create_canvas_note(DbExecutor& executor, const types::mutation::CanvasNoteCreateArgs& args,
                                CreateMode mode);
// create_canvas_note in Create mode for each note in order, with the same
// checks, statements and first error; the statements of many notes are sent
// in one round trip (a paste of 500 notes made 1,000 of them). After a
// failure the notes sent with the failing one may be written too: the caller
// rolls the transaction back, as the paste does on any error.
Result<void> create_canvas_notes(DbExecutor& executor, std::span<const types::mutation::CanvasNoteCreateArgs> notes);

// "canvasNote.update": colour and/or text, normalised.
Result<void> update_canvas_note(DbExecutor& executor, const types::mutation::CanvasNoteUpdateArgs& args);

}  // namespace bc::plugins::db::mutations::canvas_entities
