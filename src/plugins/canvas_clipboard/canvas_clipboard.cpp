/*
 * Moves canvas notes between the database and the clipboard. A write snapshots the named members,
 * turns them into text plus JSON and puts both on the clipboard; a read turns that JSON back into
 * content and adds the pending cut and the scope; a paste hands content and placements to the
 * database. The state behind the caller's Guard joins these steps: a cut is recorded at the write,
 * compared with the clipboard on later reads and dropped after a paste or another write. A paste
 * must bring the generation that is still current, so its scope comes from an earlier read.
 */
#include "plugins/canvas_clipboard/canvas_clipboard.hpp"

#include "plugins/db/mutations/canvas_clipboard/canvas_clipboard.hpp"
#include "util/failure.hpp"

namespace bc::plugins::canvas_clipboard {

namespace {

using types::error::CanvasClipboardError;
using Outcome = clip::CanvasClipboardApplyOutcome;

Error canvas_db_error(const Failure& failure) {
    return CanvasClipboardError(CanvasClipboardError::Kind::Database, failure.to_string()).to_error();
}

// A cut that the clipboard no longer carries byte for byte, or whose owner is
// no longer the database's, is stale.
void canvas_check_pending(PendingState& pending, const ClipboardPayload& payload,
                          const std::optional<std::string>& owner, const platform::shell::AppHandle& app) {
    const auto& cut = pending.cut();
    if (!cut) return;
    // The owners are compared as optionals, so a cut made while nobody owned the database stays
    // valid as long as that is still so.
    if (!payload.custom_json || *payload.custom_json != cut->custom_json || cut->snapshot.owner_id != owner) {
        pending.cancel(std::nullopt, app);
    }
}

}  // namespace

Error invalid(std::string_view text) {
    return CanvasClipboardError(CanvasClipboardError::Kind::StateUnavailable, std::string(text)).to_error();
}

Reply<ClipboardPayload> to_payload(const clip::CanvasClipboardContent& content) {
    std::string text;
    for (std::size_t i = 0; i < content.entities.size(); ++i) {
        // The separator goes before every note but the first: "a" and "b" give "a\nb", one note
        // gives no newline.
        if (i > 0) text.push_back('\n');
        text += content.entities[i].note.content;
    }
    auto json = clip::write_clipboard_content(content);
    if (!json) return std::unexpected(invalid(json.error().to_string()));
    return ClipboardPayload{std::move(text), std::move(*json)};
}

std::optional<clip::CanvasClipboardContent> parse_content(const ClipboardPayload& payload) {
    if (!payload.custom_json) return std::nullopt;
    auto content = clip::read_clipboard_content(*payload.custom_json);
    // Validation runs only on a document that parsed. Both failures give the same empty result as
    // a clipboard without canvas JSON.
    if (!content || !db::mutations::canvas_clipboard::validate_clipboard_content(*content)) return std::nullopt;
    return std::move(*content);
}

Reply<CanvasClipboardRead> canvas_clipboard_read(CanvasClipboardState::Guard& guard, const ClipboardState& clipboard,
                                                 const DbState& db, const platform::shell::AppHandle& app) {
    auto payload = BC_TRY(clipboard::read_payload(clipboard));
    auto owner = db.current_user_id();
    if (!owner) return std::unexpected(canvas_db_error(owner.error()));
    // Must come before view() below, or the reply would still show a cut that has just gone stale.
    canvas_check_pending(guard.pending(), payload, *owner, app);
    CanvasClipboardRead read;
    read.content = parse_content(payload);
    read.payload = std::move(payload);
    read.pending = guard->view();
    read.scope = CanvasClipboardScope{guard->generation(), std::move(*owner)};
    return read;
}

Reply<CanvasPendingCutChangedEvent> canvas_pending_cut_get(CanvasClipboardState::Guard& guard,
                                                           const ClipboardState& clipboard, const DbState& db,
                                                           const platform::shell::AppHandle& app) {
    // With no cut there is nothing to compare, so the reply needs neither the clipboard nor the
    // database.
    if (guard->cut()) {
        auto payload = BC_TRY(clipboard::read_payload(clipboard));
        auto owner = db.current_user_id();
        if (!owner) return std::unexpected(canvas_db_error(owner.error()));
        canvas_check_pending(guard.pending(), payload, *owner, app);
    }
    return guard->view();
}

void canvas_pending_cut_cancel(CanvasClipboardState::Guard& guard, const std::string& operation_id,
                               const platform::shell::AppHandle& app) {
    guard->cancel(operation_id, app);
}

Reply<void> clipboard_write(CanvasClipboardState::Guard& guard, const ClipboardState& clipboard,
                            const ClipboardPayload& payload, const platform::shell::AppHandle& app) {
    auto written = clipboard::write_payload(clipboard, payload);
    if (!written) return written;
    // Reached only after a good write; a refused one leaves the pending cut as it was.
    guard->cancel(std::nullopt, app);
    return {};
}

Reply<bool> canvas_clipboard_write(CanvasClipboardState::Guard& guard, const ClipboardState& clipboard,
                                   const DbState& db, CanvasClipboardWriteArgs args,
                                   const platform::shell::AppHandle& app) {
    // Taken before the clipboard is touched, so a database failure changes neither the clipboard
    // nor the pending cut.
    auto snapshot = db.canvas_clipboard_snapshot(std::move(args.members));
    if (!snapshot) return std::unexpected(canvas_db_error(snapshot.error()));
    auto payload = BC_TRY(to_payload(snapshot->content));
    if (auto written = clipboard::write_payload(clipboard, payload); !written) {
        return std::unexpected(std::move(written).error());
    }
    auto read_back = BC_TRY(clipboard::read_payload(clipboard));
    guard->cancel(std::nullopt, app);
    // Only the JSON is compared, not the text. False means that something else now stands on the
    // clipboard; the older cut is gone even then, and no new one is recorded.
    const bool verified = read_back.custom_json && *read_back.custom_json == *payload.custom_json;
    if (verified && args.cut) guard->record(PendingCut{std::move(*snapshot), std::move(*payload.custom_json)}, app);
    return verified;
}

Reply<clip::CanvasClipboardApplyOutcome> canvas_clipboard_paste(CanvasClipboardState::Guard& guard,
                                                                const ClipboardState& clipboard, const DbState& db,
                                                                CanvasClipboardPasteArgs args,
                                                                const platform::shell::AppHandle& app) {
    // Checked before the content, and for copies too: an outdated scope is answered with Stale
    // even if the content is invalid.
    if (args.scope.generation != guard->generation()) return Outcome::Stale;
    if (auto valid = db::mutations::canvas_clipboard::validate_clipboard_content(args.content); !valid) {
        return std::unexpected(canvas_db_error(valid.error()));
    }
    clip::CanvasClipboardDbPaste paste;
    // An operation id makes this a move of the pending cut. Without one it is a copy, and neither
    // the clipboard nor the cut is looked at.
    if (args.operation_id) {
        auto payload = BC_TRY(clipboard::read_payload(clipboard));
        auto json = clip::write_clipboard_content(args.content);
        if (!json) return std::unexpected(invalid(json.error().to_string()));
        if (*args.operation_id != args.content.operation_id) return Outcome::Stale;
        if (!payload.custom_json || *payload.custom_json != *json) return Outcome::Stale;
        const auto& cut = guard->cut();
        // The clipboard still holds this content, but no cut of that operation is pending, so it
        // cannot go on as a move.
        if (!cut || cut->snapshot.content.operation_id != *args.operation_id) return Outcome::NeedsCopyPlan;
        if (cut->snapshot.content != args.content) return Outcome::Stale;
        if (cut->snapshot.owner_id != args.scope.owner_id) return Outcome::Stale;
        // Copied, not moved: the cut must stay whole in case the database call fails.
        paste.source_context_ids = cut->snapshot.source_context_ids;
    }
    paste.content = std::move(args.content);
    paste.context_id = std::move(args.context_id);
    paste.placements = std::move(args.placements);
    paste.owner_id = args.scope.owner_id;
    auto outcome = db.canvas_clipboard_paste(std::move(paste));
    if (!outcome) return std::unexpected(canvas_db_error(outcome.error()));
    if (outcome->second) db.synced_rows_changed();
    // Follows the error return above, so a failed paste keeps its cut and can be tried again.
    if (args.operation_id) guard->cancel(args.operation_id, app);
    return outcome->first;
}

}  // namespace bc::plugins::canvas_clipboard
