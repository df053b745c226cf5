/*
 * Builds and runs the SQL that creates, restores, moves and edits canvas apps, notes and file
 * cards. Arguments are checked in code, the context or card is tested for visibility to the
 * current owner, and then one insert, upsert or partial update runs through the caller's executor.
 * Updates gather only the supplied fields in a PartialUpdate, so absent fields keep their columns.
 * Restores must settle group membership before their upsert, because the upsert clears group_id.
 * No transaction is opened here: several functions issue more than one statement and rely on the
 * caller to roll back when they fail.
 */
#include "plugins/db/mutations/canvas_entities.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/canvas_group_fallout.hpp"
#include "plugins/db/mutations/canvas_groups.hpp"
#include "plugins/db/mutations/common.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::mutations::canvas_entities {

namespace {

namespace mt = types::mutation;

// Has no conflict clause, so an id that already exists makes the insert fail instead of
// overwriting the row. The placeholders $1 to $7 follow the order built by note_create_params,
// which restore_note_sql shares; a column added to one statement has to be added to both and to
// that function.
constexpr std::string_view create_note_sql = R"(INSERT INTO canvas_note (
           id, context_id, position_x, position_y, scale, color, content
         ) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7))";

// The conflict update only takes a row whose current context the owner can
// see: a restore must not pull another owner's note (or one of a deleted
// context) into this context. RETURNING tells such a skipped conflict apart
// from a write.
constexpr std::string_view restore_note_sql = R"(INSERT INTO canvas_note (
           id, context_id, position_x, position_y, scale, color, content
         ) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7)
         ON CONFLICT (id) DO UPDATE SET
           context_id = excluded.context_id,
           position_x = excluded.position_x,
           position_y = excluded.position_y,
           scale = excluded.scale,
           color = excluded.color,
           content = excluded.content,
           group_id = NULL,
           deleted = false
         WHERE EXISTS (
           SELECT 1
           FROM context
           WHERE context.id = canvas_note.context_id
             AND context.deleted = false
             AND context.user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )
         )
         RETURNING id)";

// Also serves as the first half of the restore statement, so it must end where an ON CONFLICT
// clause can follow: no semicolon and no RETURNING. A null $15 falls back to now() through
// COALESCE.
constexpr std::string_view create_app_sql = R"(INSERT INTO canvas_app (
           id, context_id, name, icon, visible_on_canvas, is_attached,
           position_x, position_y, scale, url, scroll_x, scroll_y, file_source, file_path,
           last_activated_at, app_type
         ) VALUES (
           $1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14,
           COALESCE($15::timestamptz, now()), $16::canvas_app_type
         ))";

// Restore is create with this clause. last_activated_at is not rewritten: a
// restore is no activation.
constexpr std::string_view restore_app_conflict_sql = R"(
         ON CONFLICT (id) DO UPDATE SET
           context_id = excluded.context_id,
           name = excluded.name,
           icon = excluded.icon,
           visible_on_canvas = excluded.visible_on_canvas,
           is_attached = excluded.is_attached,
           position_x = excluded.position_x,
           position_y = excluded.position_y,
           scale = excluded.scale,
           url = excluded.url,
           scroll_x = excluded.scroll_x,
           scroll_y = excluded.scroll_y,
           file_source = excluded.file_source,
           file_path = excluded.file_path,
           app_type = excluded.app_type,
           group_id = NULL,
           deleted = false)";

// Joined once on first use and kept for the life of the program, so the returned reference stays
// valid. Initialisation of a function-local static is thread-safe.
const std::string& restore_app_sql() {
    static const std::string sql = std::string(create_app_sql) + std::string(restore_app_conflict_sql);
    return sql;
}

// The row a restore would take over, whatever its state ($1 the app, $2 the
// requested context).
constexpr std::string_view restore_app_target_sql = R"(SELECT canvas_app.deleted,
           canvas_app.context_id = $2::uuid AS same_context,
           (context.deleted = false
             AND context.user_id IS NOT DISTINCT FROM (
               SELECT last_authenticated_user_id FROM app_state WHERE id = 1
             )) AS visible
         FROM canvas_app
         INNER JOIN context ON context.id = canvas_app.context_id
         WHERE canvas_app.id = $1::uuid)";

// A duplicate id fails here too. The nine placeholders are bound in this order by
// create_canvas_file.
constexpr std::string_view create_file_sql = R"(INSERT INTO canvas_file (
           id, context_id, file_source, file_path, name, is_directory,
           position_x, position_y, scale
         ) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8, $9))";

// JSON has no number for NaN or infinity, so those become null while 1.5 stays 1.5. App and note
// geometry passes through here and is not refused; file cards use require_finite instead.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Missing and explicit null both come out as null. Callers must test is_missing() first, or a
// field the request left out would clear its column.
Json tristate_text(const bc::json::Tristate<std::string>& value) {
    return value.has_value() ? Json(value.value()) : Json(nullptr);
}

Json file_source_text(mt::CanvasFileSource source) { return Json(std::string(bc::json::enum_name(source))); }

// The strict counterpart of finite_or_null: a NaN or infinite value ends the mutation with an
// error that names the field.
Result<void> require_finite(std::string_view field, double value) {
    if (!std::isfinite(value)) return args::invalid(field, "must be finite");
    return {};
}

// Trimming is only for the test. The caller goes on to store the untrimmed text, so " a " passes
// and keeps its spaces.
Result<void> require_non_blank(std::string_view field, std::string_view value) {
    if (util::text::trim(value).empty()) return args::invalid(field, "must be a non-blank string");
    return {};
}

// The length is counted in characters, not bytes, on the untrimmed path, so surrounding spaces
// count. A path of exactly the limit passes; one more character fails.
Result<void> check_file_path(std::string_view path) {
    BC_TRY(require_non_blank("filePath", path));
    if (util::text::character_count(path) > canvas_file_path_limit) {
        return fail("filePath must not exceed {} characters", canvas_file_path_limit);
    }
    return {};
}

// A file name that is too long is refused, whereas an app name is cut to its limit in
// create_canvas_app and update_canvas_app.
Result<void> check_file_name(std::string_view name) {
    BC_TRY(require_non_blank("name", name));
    if (util::text::character_count(name) > canvas_file_name_limit) {
        return fail("name must not exceed {} characters", canvas_file_name_limit);
    }
    return {};
}

// What a restore finds under the app's id.
struct RestoreTarget {
    // The opposite of the row's deleted column.
    bool live = false;
    bool same_context = false;
    // Speaks of the context, not the card: the context is not deleted and belongs to the current
    // owner. A removed card in such a context therefore has visible true and live false.
    bool visible = false;
};

// An empty optional means no row was found, which is a normal answer and leads to a plain insert.
// A failed query or a malformed row is an error in the outer Result.
Result<std::optional<RestoreTarget>> restore_target(DbExecutor& executor, std::string_view id,
                                                    std::string_view context_id) {
    const auto row = BC_TRY(executor.query_one(restore_app_target_sql, {Json(id), Json(context_id)})
                                .context(std::string(common::existence_query_context)));
    if (!row) return std::optional<RestoreTarget>();
    // Accepts nothing but a real boolean. An absent column or an SQL null becomes an error naming
    // the column, so it cannot pass for false and let a restore through.
    const auto flag = [&](const char* column) -> Result<bool> {
        const auto it = row->find(column);
        if (it == row->end() || !it->is_boolean()) return fail("canvas app restore column {} is invalid", column);
        return it->get<bool>();
    };
    RestoreTarget target;
    target.live = !BC_TRY(flag("deleted"));
    target.same_context = BC_TRY(flag("same_context"));
    target.visible = BC_TRY(flag("visible"));
    return std::optional<RestoreTarget>(target);
}

// A live card leaves its group as every departure does: through the
// fallout, so that the members that stay are regrouped and no group of one is
// left behind.
Result<void> leave_group(DbExecutor& executor, mt::CanvasGroupMemberKind kind, std::string_view id) {
    // Call this before the statement that changes the card itself. Writing group_id = NULL on the
    // card alone would leave the other members of its group as they were.
    return canvas_group_fallout::apply_group_fallout(executor, {mt::CanvasGroupMemberRef{kind, std::string(id)}},
                                                     std::nullopt);
}

// Ties the table to the word used in its error message, so the shared update_rect reports the
// right kind of card.
struct RectTarget {
    common::CanvasTable table;
    std::string_view kind;  // the word of the not-found message
};

// The visibility query comes before the update, so a card of another owner and an id that does not
// exist give the same message. Absent fields are skipped: with only position_x = 10 supplied, the
// update holds that single column.
Result<void> update_rect(DbExecutor& executor, const mt::RectUpdateArgs& args, RectTarget target) {
    BC_TRY(args::require_non_empty("id", args.id));
    const bool visible = BC_TRY(common::is_canvas_row_visible_for_current_owner(executor, target.table, args.id));
    if (!visible) return fail("{} {} is missing or unavailable", target.kind, args.id);
    update::PartialUpdate update;
    append_rect_update(update, args.position_x.as_optional(), args.position_y.as_optional(), args.scale.as_optional());
    return update::execute_update(executor, common::table_name(target.table), std::move(update), args.id);
}

}  // namespace

// An absent value and a non-finite one differ: nullopt leaves the column alone, while NaN or
// infinity sets it to null through finite_or_null.
void append_rect_update(update::PartialUpdate& update, std::optional<double> position_x,
                        std::optional<double> position_y, std::optional<double> scale) {
    if (position_x) update::append_set(update, "position_x", finite_or_null(*position_x));
    if (position_y) update::append_set(update, "position_y", finite_or_null(*position_y));
    if (scale) update::append_set(update, "scale", finite_or_null(*scale));
}

Result<void> update_canvas_app_rect(DbExecutor& executor, const mt::RectUpdateArgs& args) {
    return update_rect(executor, args, {common::CanvasTable::App, "canvasApp"});
}

Result<void> update_canvas_note_rect(DbExecutor& executor, const mt::RectUpdateArgs& args) {
    return update_rect(executor, args, {common::CanvasTable::Note, "canvasNote"});
}

// Both modes share the argument checks, the parameters and the check of the requested context;
// they part only at the end. The checks come before the first query, so a malformed request never
// reaches the database.
Result<void> create_canvas_app(DbExecutor& executor, const mt::CanvasAppCreateArgs& args, CreateMode mode) {
    // A file card may have no URL; the type is settled before anything else.
    const bool file_card = args.app_type == mt::CanvasAppType::File;
    // Because this check runs first, a non-file app with both url and id empty is reported for its
    // url.
    if (!file_card) BC_TRY(args::require_non_empty("url", args.url));
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(args::require_non_empty("name", args.name));
    // The SQL casts $15 to timestamptz. Checking the text here gives an error that names the
    // argument instead of a failed cast in the database.
    if (args.last_activated_at.has_value()) {
        BC_TRY(args::require_rfc3339("lastActivatedAt", args.last_activated_at.value()));
    }
    // The position in this list is the placeholder number, $1 to $16, for the create and the
    // restore statement alike. A long name is cut silently. A file card without a URL stores the
    // empty string, not null.
    connection::Params params = {
        Json(args.id),
        Json(args.context_id),
        Json(std::string(util::text::first_characters(args.name, canvas_app_name_limit))),
        args.icon ? Json(*args.icon) : Json(nullptr),
        Json(args.visible_on_canvas),
        Json(args.is_attached),
        finite_or_null(args.position_x),
        finite_or_null(args.position_y),
        finite_or_null(args.scale),
        Json(args.url),
        finite_or_null(args.scroll_x),
        finite_or_null(args.scroll_y),
        args.file_source ? file_source_text(*args.file_source) : Json(nullptr),
        args.file_path ? Json(*args.file_path) : Json(nullptr),
        args.last_activated_at.has_value() ? Json(args.last_activated_at.value()) : Json(nullptr),
        Json(std::string(bc::json::enum_name(args.app_type))),
    };
    // Covers only the context the request names. A restore also has to look at the context the
    // existing row is in now, which restore_target does.
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, args.context_id));
    if (!visible) return fail("context {} is missing or unavailable", args.context_id);
    if (mode == CreateMode::Create) return common::execute_sql(executor, create_app_sql, params);
    // A restore never takes another owner's row, nor one of a deleted
    // context; a live card stays in its context, whose splits and runtime
    // point at it, while a removed one follows the request.
    const auto existing = BC_TRY(restore_target(executor, args.id, args.context_id));
    // With no row under the id the upsert simply inserts. For a removed card live is false, so
    // same_context is not consulted: a card deleted in context A may come back in context B, while
    // a live one in A asked for in B is refused.
    if (existing) {
        if (!existing->visible) return fail("canvasApp {} is missing or unavailable", args.id);
        if (existing->live && !existing->same_context) return fail("canvasApp {} belongs to another context", args.id);
        // Must run before the upsert, whose conflict clause sets group_id to NULL and so would
        // erase the link the fallout starts from.
        if (existing->live) BC_TRY(leave_group(executor, mt::CanvasGroupMemberKind::App, args.id));
    }
    return common::execute_sql(executor, restore_app_sql(), params);
}

// Fields may be given in any combination, and those left out stay as they are. The rectangle goes
// through the same append_rect_update as update_canvas_app_rect.
Result<void> update_canvas_app(DbExecutor& executor, const mt::CanvasAppUpdateArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    const bool visible = BC_TRY(common::is_canvas_app_visible_for_current_owner(executor, args.id));
    if (!visible) return fail("canvasApp {} is missing or unavailable", args.id);
    // A hidden card is off the canvas, so out of its group.
    if (args.visible_on_canvas.has_value() && !args.visible_on_canvas.value()) {
        // Runs before the remaining arguments are checked. If a later check fails, for example on
        // an empty name, the group change has already been executed, and the caller's rollback has
        // to undo it.
        BC_TRY(leave_group(executor, mt::CanvasGroupMemberKind::App, args.id));
    }
    update::PartialUpdate update;
    if (args.name.has_value()) {
        BC_TRY(args::require_non_empty("name", args.name.value()));
        // The same cut as on creation, made after the emptiness check, so both paths keep the
        // stored name within the limit.
        update::append_set(update, "name",
                           Json(std::string(util::text::first_characters(args.name.value(), canvas_app_name_limit))));
    }
    // Showing a card again only sets the flag; it does not return to the group it left when it was
    // hidden.
    if (args.visible_on_canvas.has_value()) {
        update::append_set(update, "visible_on_canvas", Json(args.visible_on_canvas.value()));
    }
    if (args.is_attached.has_value()) update::append_set(update, "is_attached", Json(args.is_attached.value()));
    append_rect_update(update, args.position_x.as_optional(), args.position_y.as_optional(), args.scale.as_optional());
    if (args.url.has_value()) {
        // Also for a file card: this mutation never empties a URL.
        BC_TRY(args::require_non_empty("url", args.url.value()));
        update::append_set(update, "url", Json(args.url.value()));
    }
    if (args.scroll_x.has_value()) update::append_set(update, "scroll_x", finite_or_null(args.scroll_x.value()));
    if (args.scroll_y.has_value()) update::append_set(update, "scroll_y", finite_or_null(args.scroll_y.value()));
    // Three cases: missing leaves the column, null clears it, a value writes its enum name. For an
    // app, source and path change independently; update_canvas_file_reference demands both
    // together.
    if (!args.file_source.is_missing()) {
        update::append_set(update, "file_source",
                           args.file_source.has_value() ? file_source_text(args.file_source.value()) : Json(nullptr));
    }
    if (!args.file_path.is_missing()) update::append_set(update, "file_path", tristate_text(args.file_path));
    if (!args.icon.is_missing()) update::append_set(update, "icon", tristate_text(args.icon));
    return update::execute_update(executor, "canvas_app", std::move(update), args.id);
}

// Every number is checked here, so the values are bound directly without finite_or_null. The scale
// is tested first: a request with scale 0 and an empty id is reported for the scale.
Result<void> create_canvas_file(DbExecutor& executor, const mt::CanvasFileCreateArgs& args) {
    BC_TRY(require_finite("scale", args.scale));
    // Negative zero is no scale either.
    if (!(args.scale > 0)) return args::invalid("scale", "must be positive");
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(check_file_path(args.file_path));
    BC_TRY(check_file_name(args.name));
    BC_TRY(require_finite("positionX", args.position_x));
    BC_TRY(require_finite("positionY", args.position_y));
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, args.context_id));
    if (!visible) return fail("context {} is missing or unavailable", args.context_id);
    return common::execute_sql(executor, create_file_sql,
                               {Json(args.id), Json(args.context_id), file_source_text(args.file_source),
                                Json(args.file_path), Json(args.name), Json(args.is_directory), Json(args.position_x),
                                Json(args.position_y), Json(args.scale)});
}

// Checks the shape of the request before asking the database about visibility, so an incomplete
// request fails the same way whether or not the card exists.
Result<void> update_canvas_file_reference(DbExecutor& executor, const mt::CanvasFileUpdateReferenceArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    // The reference is one thing: a source without its path means nothing.
    if (args.file_source.has_value() != args.file_path.has_value()) {
        return fail("canvasFile.updateReference requires fileSource and filePath together");
    }
    update::PartialUpdate update;
    if (args.file_source.has_value()) {
        // Appending before the path is checked does no harm: the update is a local object and is
        // dropped if check_file_path fails.
        update::append_set(update, "file_source", file_source_text(args.file_source.value()));
        BC_TRY(check_file_path(args.file_path.value()));
        update::append_set(update, "file_path", Json(args.file_path.value()));
    }
    if (args.name.has_value()) {
        BC_TRY(check_file_name(args.name.value()));
        update::append_set(update, "name", Json(args.name.value()));
    }
    if (args.is_directory.has_value()) update::append_set(update, "is_directory", Json(args.is_directory.value()));
    // Tested after the appends, so a request carrying only an id is refused, while is_directory =
    // false counts as a change.
    if (update.empty()) return fail("canvasFile.updateReference requires fileRef, name, or isDirectory");
    const bool visible = BC_TRY(common::is_canvas_file_visible_for_current_owner(executor, args.id));
    if (!visible) return fail("canvasFile {} is missing or unavailable", args.id);
    return update::execute_update(executor, "canvas_file", std::move(update), args.id);
}

// Both coordinates are always written, so a move cannot change just one axis. The scale stays as
// it is.
Result<void> update_canvas_file_position(DbExecutor& executor, const mt::CanvasFileUpdatePositionArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    update::PartialUpdate update;
    BC_TRY(require_finite("positionX", args.position_x));
    update::append_set(update, "position_x", Json(args.position_x));
    BC_TRY(require_finite("positionY", args.position_y));
    update::append_set(update, "position_y", Json(args.position_y));
    const bool visible = BC_TRY(common::is_canvas_file_visible_for_current_owner(executor, args.id));
    if (!visible) return fail("canvasFile {} is missing or unavailable", args.id);
    return update::execute_update(executor, "canvas_file", std::move(update), args.id);
}

namespace {

// Shared by the single and the batched path, so a note is normalised alike in both. Only an empty
// id or contextId fails; non-finite geometry becomes null, and colour and content go through their
// normalisers. The order is that of $1 to $7.
Result<connection::Params> note_create_params(const mt::CanvasNoteCreateArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    return connection::Params{
        Json(args.id),
        Json(args.context_id),
        finite_or_null(args.position_x),
        finite_or_null(args.position_y),
        finite_or_null(args.scale),
        Json(args::normalize_canvas_note_color(args.color)),
        Json(args::normalize_canvas_note_content(args.content.as_optional())),
    };
}

// Notes whose statements go in one round trip: few enough that the server's
// answers never fill the socket while we are still sending.
constexpr std::size_t notes_sent_together = 128;

}  // namespace

// Unlike an app, a live note may change context on restore: the upsert writes the requested
// context_id as long as the note's current context is visible to the owner.
Result<void> create_canvas_note(DbExecutor& executor, const mt::CanvasNoteCreateArgs& args, CreateMode mode) {
    connection::Params params = BC_TRY(note_create_params(args));
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, args.context_id));
    if (!visible) return fail("context {} is missing or unavailable", args.context_id);
    if (mode == CreateMode::Create) return common::execute_sql(executor, create_note_sql, params);
    // Only a live note the owner can see is taken over with its group; the
    // statement passes over any other.
    const auto live = BC_TRY(canvas_groups::member_state(executor, {mt::CanvasGroupMemberKind::Note, args.id}));
    // Has to precede the upsert, which sets group_id to NULL. A note without a group skips the
    // fallout.
    if (live && live->group_id) BC_TRY(leave_group(executor, mt::CanvasGroupMemberKind::Note, args.id));
    const auto rows = BC_TRY(common::query_sql(executor, restore_note_sql, params));
    // An insert or an accepted update returns one row. A conflict that fails the WHERE clause
    // returns none and raises no database error, so this test is what turns it into a failure.
    if (rows.empty()) return fail("canvasNote {} is missing or unavailable", args.id);
    return {};
}

// Plain creation only, without restore: an existing id fails the run. An empty span succeeds
// without a query. Earlier slices have already been executed when a later one fails, so the run is
// all or nothing only inside a transaction that the caller rolls back.
Result<void> create_canvas_notes(DbExecutor& executor, std::span<const mt::CanvasNoteCreateArgs> notes) {
    std::vector<connection::Statement> statements;
    for (std::size_t start = 0; start < notes.size(); start += notes_sent_together) {
        // The minimum trims the last slice: 300 notes go as 128, 128 and 44, the last starting at
        // 256.
        const auto slice = notes.subspan(start, std::min(notes_sent_together, notes.size() - start));
        statements.clear();
        // Arguments that fail their check end the run after the notes before them.
        std::optional<Failure> refused;
        for (const auto& args : slice) {
            // On a bad note the loop stops but the notes before it are still sent. If the fifth
            // note of a slice has an empty id, four notes go out as eight statements and the error
            // is held back in refused.
            auto params = note_create_params(args);
            if (!params) {
                refused = std::move(params).error();
                break;
            }
            // Two statements per note, always in this order: the outcome loop finds the visibility
            // answer at 2 * i and the insert at 2 * i + 1. The insert is sent without waiting for
            // the visibility answer.
            statements.push_back(common::context_visible_statement(args.context_id));
            statements.push_back({create_note_sql, std::move(*params)});
        }
        auto outcomes = executor.query_rows_together(statements);
        // Read in order: the first failure is the one a note-by-note run would
        // have met; whatever ran after it goes with the transaction's rollback.
        for (std::size_t i = 0; i < statements.size() / 2; ++i) {
            const bool visible = BC_TRY(common::context_visible_outcome(std::move(outcomes[2 * i])));
            if (!visible) return fail("context {} is missing or unavailable", slice[i].context_id);
            // Only a failure matters here; the insert has no RETURNING clause, so there are no
            // rows to read.
            if (auto& inserted = outcomes[2 * i + 1]; !inserted) {
                return std::unexpected(std::move(inserted).error().context(std::string(common::mutation_sql_context)));
            }
        }
        // Reported only after the outcomes are read, so a database failure of an earlier note
        // takes precedence over the bad arguments of a later one.
        if (refused) return std::unexpected(std::move(*refused));
    }
    return {};
}

// Changes colour and content only; position and scale go through update_canvas_note_rect.
Result<void> update_canvas_note(DbExecutor& executor, const mt::CanvasNoteUpdateArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    const bool visible = BC_TRY(common::is_canvas_note_visible_for_current_owner(executor, args.id));
    if (!visible) return fail("canvasNote {} is missing or unavailable", args.id);
    update::PartialUpdate update;
    // Null resets the colour: the normaliser gives the default for no input.
    if (!args.color.is_missing()) {
        update::append_set(update, "color", Json(args::normalize_canvas_note_color(args.color.as_optional())));
    }
    // Content is written only when a value is present, whereas colour also reacts to an explicit
    // null.
    if (args.content.has_value()) {
        update::append_set(update, "content", Json(args::normalize_canvas_note_content(args.content.value())));
    }
    return update::execute_update(executor, "canvas_note", std::move(update), args.id);
}

}  // namespace bc::plugins::db::mutations::canvas_entities
