/*
 * Captures notes into a clipboard snapshot and writes them back, either as new notes or by moving
 * the existing rows. Capture reads each member through note::read, which normalises content and
 * colour, and then applies the same content check that a paste runs first. Roots, entities,
 * placements and source contexts belong together by index, so the lists must keep one order. A
 * paste ends its loop of checks over the placements before the first write, and the presence of
 * source_context_ids makes it a move instead of a copy.
 */
#include "plugins/db/mutations/canvas_clipboard/canvas_clipboard.hpp"

#include <cmath>
#include <unordered_set>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/canvas_entities.hpp"
#include "plugins/db/mutations/canvas_group_fallout.hpp"
#include "plugins/db/mutations/canvas_groups.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::db::mutations::canvas_clipboard {

namespace {

bool clipboard_finite(const CanvasClipboardPoint& point) { return std::isfinite(point.x) && std::isfinite(point.y); }

// Keeps only the success or the error of the parse. The parsed value is dropped, and callers go on
// comparing ids as the texts they were given.
Result<void> clipboard_require_uuid(std::string_view text) {
    BC_TRY(uuid::parse_canonical(text));
    return {};
}

// Filters on deleted itself, so it can return no row even after member_state has answered; read
// handles that case.
constexpr std::string_view note_row_sql =
    "SELECT position_x, position_y, content, color, scale FROM canvas_note WHERE id=$1::uuid AND deleted=false";

// Context, position and group change in one statement, so the note is not left in the target
// context with its former group.
constexpr std::string_view note_move_sql =
    "UPDATE canvas_note SET context_id = $2::uuid, position_x = $3, position_y = $4, group_id = NULL "
    "WHERE id = $1::uuid AND deleted = false";

}  // namespace

Result<void> validate_clipboard_content(const CanvasClipboardContent& content) {
    if (content.app != clipboard_app_name) return fail("unsupported canvas clipboard");
    BC_TRY(clipboard_require_uuid(content.operation_id));
    // Equal sizes let the loop below use one index for both lists, and a non-empty entity list
    // then means non-empty roots.
    if (content.entities.empty() || content.roots.size() != content.entities.size()) {
        return fail("invalid clipboard roots");
    }
    // Holds views into content.roots, which stays unchanged for as long as the set lives.
    std::unordered_set<std::string_view> seen;
    seen.reserve(content.roots.size());
    for (std::size_t i = 0; i < content.roots.size(); ++i) {
        const auto& root = content.roots[i];
        BC_TRY(clipboard_require_uuid(root.id));
        // Tested before the kind, so a repeated id is reported as a duplicate even when the second
        // root is of another kind.
        if (!seen.insert(root.id).second) return fail("duplicate clipboard identity");
        if (root.kind != CanvasGroupMemberKind::Note || root.id != content.entities[i].note.id) {
            return fail("invalid clipboard identity");
        }
        BC_TRY(note::validate(content.entities[i].note));
    }
    return {};
}

namespace note {

Result<void> validate(const CanvasClipboardNote& note) {
    if (!clipboard_finite(note.position)) return fail("invalid clipboard geometry");
    // Zero and -0.0 are refused as well as negative scales, while a tiny positive one such as
    // 1e-310 passes.
    if (!std::isfinite(note.scale) || !(note.scale > 0)) return fail("invalid clipboard geometry");
    // Data is valid when normalising it changes nothing. "a\r\nb" would become "a\nb" and "#FA0"
    // would become "#FFAA00", so both are refused instead of being repaired silently.
    if (args::normalize_canvas_note_content(note.content) != note.content) return fail("invalid clipboard note data");
    const types::mutation::CanvasNoteColorInput color{note.color};
    if (args::normalize_canvas_note_color(color) != note.color) return fail("invalid clipboard note data");
    return {};
}

// Works in two steps: member_state decides whether the member is visible and supplies its context
// id, then the row query supplies the note's own columns.
Result<std::optional<std::pair<std::string, CanvasClipboardNote>>> read(DbExecutor& executor,
                                                                        const CanvasGroupMemberRef& member) {
    using Out = std::optional<std::pair<std::string, CanvasClipboardNote>>;
    auto state = BC_TRY(canvas_groups::member_state(executor, member));
    if (!state) return Out{};
    auto row = BC_TRY(executor.query_one(note_row_sql, {Json(member.id)}));
    // A member without state is an ordinary empty answer. One that had state but has no live row
    // here is an error, since the two reads disagree.
    if (!row) return fail("clipboard source disappeared");
    const Json& r = *row;
    // Gives a pointer into the row, or null for a missing key and for every other JSON type, null
    // included. One null test per column therefore covers all these cases. The pointers stay valid
    // because row lives to the end of the function.
    const auto number = [&](const char* key) -> const Json* {
        auto it = r.find(key);
        return it != r.end() && it->is_number() ? &*it : nullptr;
    };
    const auto text = [&](const char* key) -> const Json* {
        auto it = r.find(key);
        return it != r.end() && it->is_string() ? &*it : nullptr;
    };
    const Json* scale = number("scale");
    if (!scale) return fail("missing note scale");
    const Json* x = number("position_x");
    const Json* y = number("position_y");
    if (!x || !y) return fail("missing note position");
    const Json* content = text("content");
    if (!content) return fail("missing note content");
    const Json* color = text("color");
    if (!color) return fail("missing note color");
    CanvasClipboardNote note;
    note.id = member.id;
    note.position = {x->get<double>(), y->get<double>()};
    note.scale = scale->get<double>();
    // Rows can hold other spellings, such as "#ff00aa80" or CR LF line endings. Without this step
    // the content check would refuse a captured note, and source_matches would take a difference
    // in spelling for an edit.
    note.content = args::normalize_canvas_note_content(content->get<std::string>());
    note.color = args::normalize_canvas_note_color(types::mutation::CanvasNoteColorInput{color->get<std::string>()});
    return Out{std::pair{std::move(state->context_id), std::move(note)}};
}

Result<bool> source_matches(DbExecutor& executor, const CanvasGroupMemberRef& member, const CanvasClipboardNote& note,
                            std::string_view source_context_id) {
    auto current = BC_TRY(read(executor, member));
    if (!current) return false;
    const auto& [context_id, stored] = *current;
    // The scale is compared exactly, so the smallest change counts. Stored content and colour have
    // been normalised by read, and the note of a paste has passed validate, so both sides are in
    // the same form.
    return context_id == source_context_id && stored.content == note.content && stored.color == note.color &&
           stored.scale == note.scale;
}

types::mutation::CanvasNoteCreateArgs copy_args(const CanvasClipboardNote& note,
                                                const CanvasClipboardPlacement& placement,
                                                std::string_view target_context_id) {
    types::mutation::CanvasNoteCreateArgs args;
    args.id = placement.id;
    args.context_id = std::string(target_context_id);
    args.position_x = placement.position.x;
    args.position_y = placement.position.y;
    args.scale = note.scale;
    args.color = types::mutation::CanvasNoteColorInput{note.color};
    args.content = note.content;
    return args;
}

// A move takes nothing from note, because the row keeps its own scale, content and colour. Its
// placement id must be that of the existing row, which paste_canvas_clipboard checks before it
// calls this.
Result<void> paste(DbExecutor& executor, const CanvasClipboardNote& note, const CanvasClipboardPlacement& placement,
                   std::string_view target_context_id, PasteMode mode) {
    if (mode == PasteMode::Copy) {
        return canvas_entities::create_canvas_note(executor, copy_args(note, placement, target_context_id),
                                                   canvas_entities::CreateMode::Create);
    }
    return common::execute_sql(executor, note_move_sql,
                               {Json(placement.id), Json(target_context_id), Json(placement.position.x),
                                Json(placement.position.y)});
}

}  // namespace note

Result<CanvasClipboardSnapshot> capture_canvas_clipboard(DbExecutor& executor,
                                                         const std::vector<CanvasGroupMemberRef>& members) {
    CanvasClipboardSnapshot snapshot;
    auto& content = snapshot.content;
    content.entities.reserve(members.size());
    snapshot.source_context_ids.reserve(members.size());
    // The first unusable member ends the capture with an error, so no partial snapshot is
    // returned.
    for (const auto& member : members) {
        if (member.kind != CanvasGroupMemberKind::Note) return fail("unsupported clipboard kind");
        auto read = BC_TRY(note::read(executor, member));
        if (!read) return fail("clipboard source is unavailable");
        snapshot.source_context_ids.push_back(std::move(read->first));
        content.entities.push_back(CanvasClipboardEntity{std::move(read->second)});
    }
    content.app = std::string(clipboard_app_name);
    content.operation_id = uuid::new_v4();
    // The loop pushed entities and context ids in member order, so index i now means the same note
    // in all three lists.
    content.roots = members;
    // Also refuses what the loop lets through: an empty member list and a member named twice.
    BC_TRY(validate_clipboard_content(content));
    snapshot.owner_id = BC_TRY(common::current_owner(executor));
    return snapshot;
}

Result<CanvasClipboardApplyOutcome> paste_canvas_clipboard(DbExecutor& executor,
                                                           const CanvasClipboardDbPaste& request) {
    const auto& content = request.content;
    BC_TRY(validate_clipboard_content(content));
    const auto owner = BC_TRY(common::current_owner(executor));
    // Decided before the target context is looked at, so a request planned under another owner is
    // stale even if its target is hidden from the current one.
    if (owner != request.owner_id) return CanvasClipboardApplyOutcome::Stale;
    if (!BC_TRY(common::is_context_visible_for_current_owner(executor, request.context_id))) {
        return fail("target context is unavailable");
    }
    const auto& placements = request.placements;
    // These two size checks make the indexing by i in the loops below valid.
    if (placements.size() != content.entities.size()) return fail("incomplete clipboard plan");
    if (request.source_context_ids && request.source_context_ids->size() != placements.size()) {
        return fail("incomplete source plan");
    }
    const auto mode = request.source_context_ids ? note::PasteMode::Move : note::PasteMode::Copy;
    std::unordered_set<std::string_view> root_ids;
    root_ids.reserve(content.roots.size());
    // All root ids are collected first, because a copy may not reuse the id of any root, not only
    // of its own. With roots A and B, a second placement with id A is refused.
    for (const auto& root : content.roots) root_ids.insert(root.id);
    std::unordered_set<std::string_view> placement_ids;
    placement_ids.reserve(placements.size());
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const auto& placement = placements[i];
        const auto& root = content.roots[i];
        BC_TRY(clipboard_require_uuid(placement.id));
        if (placement.entity_id != root.id) return fail("invalid clipboard placement identity");
        if (!placement_ids.insert(placement.id).second) return fail("invalid clipboard placement identity");
        if (mode == note::PasteMode::Copy && root_ids.contains(placement.id)) return fail("copies must have new ids");
        if (!clipboard_finite(placement.position)) return fail("invalid clipboard placement");
        if (mode == note::PasteMode::Move) {
            if (placement.id != root.id) return fail("move must preserve ids");
            // Only reads, so answering NeedsCopyPlan at a later note leaves the earlier ones where
            // they were. The id test above comes first, since the comparison is about the row that
            // the move will update.
            if (!BC_TRY(
                    note::source_matches(executor, root, content.entities[i].note, (*request.source_context_ids)[i]))) {
                return CanvasClipboardApplyOutcome::NeedsCopyPlan;
            }
        }
    }
    if (mode == note::PasteMode::Copy) {
        // note::paste of each copy, with the statements of many notes sent together.
        std::vector<types::mutation::CanvasNoteCreateArgs> copies;
        copies.reserve(placements.size());
        for (std::size_t i = 0; i < placements.size(); ++i) {
            copies.push_back(note::copy_args(content.entities[i].note, placements[i], request.context_id));
        }
        BC_TRY(canvas_entities::create_canvas_notes(executor, copies));
        return CanvasClipboardApplyOutcome::Applied;
    }
    // Applied before the moves, whose statement sets group_id to NULL. Copies skip this step,
    // because their source notes stay in place.
    BC_TRY(canvas_group_fallout::apply_group_fallout(executor, content.roots, std::nullopt));
    for (std::size_t i = 0; i < placements.size(); ++i) {
        BC_TRY(note::paste(executor, content.entities[i].note, placements[i], request.context_id, mode));
    }
    return CanvasClipboardApplyOutcome::Applied;
}

}  // namespace bc::plugins::db::mutations::canvas_clipboard
