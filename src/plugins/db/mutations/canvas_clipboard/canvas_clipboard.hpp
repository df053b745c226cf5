#pragma once

// The database side of the canvas clipboard: the content check that every
// producer and consumer applies, the capture of selected notes and the paste
// of content as copies (new ids) or as the move of a pending cut (same ids).
//
// Threads: capture and paste run only on the database thread, inside the
// transaction of their request, through the executor they receive; the
// checks are pure and run anywhere.
//
// Errors: values with the texts below, the database's messages appended as
// causes. A paste checks every entity before it writes anything, so
// "needsCopyPlan" and every check error leave the database untouched; an
// error while writing is rolled back by the worker with the transaction.

#include <optional>
#include <string>
#include <utility>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/clipboard/clipboard.hpp"
#include "plugins/db/types/mutation/canvas_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::canvas_clipboard {

using connection::DbExecutor;
using namespace types::clipboard;

// The checks in order, the first failure wins: "unsupported canvas
// clipboard" (app), the UUID reader's text (operation id, root ids),
// "invalid clipboard roots", "duplicate clipboard identity", "invalid
// clipboard identity", then note::validate. Ids are compared as texts.
Result<void> validate_clipboard_content(const CanvasClipboardContent& content);

namespace note {

// "invalid clipboard geometry" for a non-finite position or a scale that is
// not finite and above zero; "invalid clipboard note data" for content or
// colour that the stored form would change (a carriage return, more than the
// stored length, a colour other than "#" and six upper-case digits).
Result<void> validate(const CanvasClipboardNote& note);

// The note of a visible member, with its context id; none when the member is
// not visible. Content and colour come out normalised. "clipboard source
// disappeared" when the row is gone; "missing note scale|position|content|
// color" for a column of another type.
Result<std::optional<std::pair<std::string, CanvasClipboardNote>>> read(DbExecutor& executor,
                                                                        const CanvasGroupMemberRef& member);

// Whether the cut note is still where and what it was: same context, content,
// colour and scale (position and id are not compared). False when it is gone.
Result<bool> source_matches(DbExecutor& executor, const CanvasGroupMemberRef& member, const CanvasClipboardNote& note,
                            std::string_view source_context_id);

enum class PasteMode { Copy, Move };

// The creation a copy makes: the placement's id and position in the target
// context, the note's scale, colour and content.
types::mutation::CanvasNoteCreateArgs copy_args(const CanvasClipboardNote& note,
                                                const CanvasClipboardPlacement& placement,
                                                std::string_view target_context_id);

// A copy creates a note (no group) with the placement's id and position; a
// move puts the existing row into the target context at the placement's
// position, out of its group, keeping scale, content and colour.
Result<void> paste(DbExecutor& executor, const CanvasClipboardNote& note, const CanvasClipboardPlacement& placement,
                   std::string_view target_context_id, PasteMode mode);

}  // namespace note

// Reads the members (notes only, each visible) into a snapshot with a new
// operation id. Writes nothing. "unsupported clipboard kind", "clipboard
// source is unavailable", the content check, "failed to query embedded DB
// string value".
Result<CanvasClipboardSnapshot> capture_canvas_clipboard(DbExecutor& executor,
                                                         const std::vector<CanvasGroupMemberRef>& members);

// Pastes the request: "stale" when the owner changed, "needsCopyPlan" when a
// cut note no longer matches its source, otherwise writes every note and
// answers "applied". Errors: the content check, "failed to query embedded DB
// string value", "target context is unavailable", "incomplete clipboard
// plan", "incomplete source plan", the UUID reader's text, "invalid clipboard
// placement identity", "copies must have new ids", "invalid clipboard
// placement", "move must preserve ids", and those of the group fallout and of
// the note writes.
Result<CanvasClipboardApplyOutcome> paste_canvas_clipboard(DbExecutor& executor, const CanvasClipboardDbPaste& request);

}  // namespace bc::plugins::db::mutations::canvas_clipboard
