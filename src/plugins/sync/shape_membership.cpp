/*
 * Decodes and encodes the stored membership state of a shape and turns batches of shape messages
 * into upserts, deletes and control entries while keeping that state current.
 * materialize_shape_messages drives the work: it owns a copy of the state, applies the messages in
 * order, then adds the held rows and returns the changed state beside the output. A row without
 * active conditions belongs to the shape while it has tags; a row with them belongs while at least
 * one disjunct has its positions all true. The defer calls hold a value or a delete on a row, and
 * the matching finish calls release it. A stale recovery records deletes up front, upserts mark
 * their ids as present, and finish_stale_recovery hands back the rest.
 */
#include "plugins/sync/shape_membership.hpp"

#include <fmt/format.h>

#include "plugins/sync/json.hpp"

namespace bc::plugins::db::sync {

namespace {

Failure membership_decode_failure() { return Failure("failed to decode shape membership"); }

// Takes both integer kinds of the JSON library, since a non-negative number may be held as signed.
// A signed 3 gives 3; -1, 3.0 and "3" give nullopt, which the callers turn into their own errors.
std::optional<std::uint64_t> membership_unsigned(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// An absent member leaves the field at its default, but a member of the wrong type fails the whole
// row. Unknown members are ignored.
Result<ShapeMembershipRow> ShapeMembershipRow::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(membership_decode_failure());
    ShapeMembershipRow row;
    if (auto tags = value.find("tags"); tags != value.end()) {
        if (!tags->is_array()) return std::unexpected(membership_decode_failure());
        for (const auto& tag : *tags) {
            if (!tag.is_object()) return std::unexpected(membership_decode_failure());
            auto pos = tag.find("pos");
            auto text = tag.find("value");
            if (pos == tag.end() || text == tag.end() || !text->is_string())
                return std::unexpected(membership_decode_failure());
            auto position = membership_unsigned(*pos);
            if (!position) return std::unexpected(membership_decode_failure());
            // The tags form a set, so a pair listed twice is kept once.
            row.tags.insert({*position, text->get<std::string>()});
        }
    }
    // Null counts as absent here because to_json writes null for unset conditions.
    if (auto conditions = value.find("active_conditions"); conditions != value.end() && !conditions->is_null()) {
        if (!conditions->is_array()) return std::unexpected(membership_decode_failure());
        std::vector<bool> flags;
        for (const auto& flag : *conditions) {
            if (!flag.is_boolean()) return std::unexpected(membership_decode_failure());
            flags.push_back(flag.get<bool>());
        }
        row.active_conditions = std::move(flags);
    }
    // Null is not accepted for this member: to_json leaves it out when no value is held.
    if (auto pending = value.find("pending_value"); pending != value.end()) {
        if (!pending->is_object()) return std::unexpected(membership_decode_failure());
        row.pending_value = *pending;
    }
    if (auto pending = value.find("pending_delete"); pending != value.end()) {
        if (!pending->is_boolean()) return std::unexpected(membership_decode_failure());
        row.pending_delete = pending->get<bool>();
    }
    return row;
}

Json ShapeMembershipRow::to_json() const {
    Json tag_list = Json::array();
    auto& tag_items = tag_list.get_ref<Json::array_t&>();
    tag_items.reserve(tags.size());
    for (const auto& tag : tags) {
        Json pair = Json::object();
        // Appending to the underlying member list does no duplicate check, so the names added this
        // way must differ, as these literals do.
        auto& pair_members = pair.get_ref<Json::object_t&>();
        pair_members.reserve(2);
        pair_members.emplace_back("pos", tag.pos);
        pair_members.emplace_back("value", tag.value);
        tag_items.push_back(std::move(pair));
    }
    Json entry = Json::object();
    auto& entry_members = entry.get_ref<Json::object_t&>();
    entry_members.reserve(4);
    entry_members.emplace_back("tags", std::move(tag_list));
    // Written even when unset, as null. An engaged but empty list is written as an empty array, so
    // the two states stay distinct when read back.
    entry_members.emplace_back("active_conditions", active_conditions ? Json(*active_conditions) : Json());
    if (pending_value) entry_members.emplace_back("pending_value", *pending_value);
    entry_members.emplace_back("pending_delete", pending_delete);
    return entry;
}

namespace {

// Members of `later` over those of `earlier`.
Json membership_merged(const Json& earlier, const Json& later) {
    Json out = earlier;
    // The merge is shallow: a nested object is replaced whole, and a null in the later value
    // overwrites. {"a":1,"b":2} under {"b":null} gives {"a":1,"b":null}.
    for (auto it = later.begin(); it != later.end(); ++it) out[it.key()] = it.value();
    return out;
}

Failure membership_out_of_range() { return Failure("shape active condition position is out of range"); }

}  // namespace

// Accepts the state as an object or as a string holding its JSON text, which is parsed once; a
// string inside that string fails the object check. Absent members leave their fields empty.
Result<ShapeMembership> ShapeMembership::from_json(Json value) {
    if (value.is_string()) {
        auto parsed = json::parse(value.get_ref<const std::string&>());
        if (!parsed)
            return std::unexpected(std::move(parsed).error().context("failed to parse stored shape membership"));
        value = std::move(*parsed);
    }
    if (!value.is_object()) return std::unexpected(membership_decode_failure());
    ShapeMembership membership;
    if (auto disjuncts = value.find("disjunct_positions"); disjuncts != value.end()) {
        if (!disjuncts->is_array()) return std::unexpected(membership_decode_failure());
        for (const auto& disjunct : *disjuncts) {
            if (!disjunct.is_array()) return std::unexpected(membership_decode_failure());
            std::vector<std::uint64_t> positions;
            for (const auto& pos : disjunct) {
                auto position = membership_unsigned(pos);
                if (!position) return std::unexpected(membership_decode_failure());
                positions.push_back(*position);
            }
            membership.disjunct_positions.push_back(std::move(positions));
        }
    }
    if (auto rows = value.find("rows"); rows != value.end()) {
        if (!rows->is_object()) return std::unexpected(membership_decode_failure());
        // Stored in key order, so each row normally goes at the end.
        for (auto it = rows->begin(); it != rows->end(); ++it)
            membership.rows.insert_or_assign(membership.rows.end(), it.key(),
                                             BC_TRY(ShapeMembershipRow::from_json(it.value())));
    }
    if (auto deletes = value.find("recovery_deletes"); deletes != value.end()) {
        if (!deletes->is_object()) return std::unexpected(membership_decode_failure());
        for (auto it = deletes->begin(); it != deletes->end(); ++it) {
            if (!it->is_string()) return std::unexpected(membership_decode_failure());
            membership.recovery_deletes[it.key()] = it->get<std::string>();
        }
    }
    // Returns whether the key was there, which lets the caller tell an absent list from an empty
    // one.
    auto read_ids = [&value](std::string_view key, std::set<std::string>& out) -> Result<bool> {
        auto ids = value.find(key);
        if (ids == value.end()) return false;
        if (!ids->is_array()) return std::unexpected(membership_decode_failure());
        for (const auto& id : *ids) {
            if (!id.is_string()) return std::unexpected(membership_decode_failure());
            out.insert(id.get<std::string>());
        }
        return true;
    };
    // The returned flag is not needed here, since an absent list and an empty one both mean that
    // no id is marked present.
    BC_TRY(read_ids("recovery_present", membership.recovery_present));
    std::set<std::string> delivered;
    // An empty array gives an engaged empty set, while an absent key leaves the optional unset.
    // Folding the two together would lose the mark that begin_full_refetch sets.
    if (BC_TRY(read_ids("refetch_delivered", delivered))) membership.refetch_delivered = std::move(delivered);
    return membership;
}

// Builds the same members as head_json with the rows added, so the head can be encoded without
// them when only it is wanted.
Result<Json> ShapeMembership::to_json() const {
    // The ids come from ordered maps, so they are unique: members are
    // appended directly, since the keyed insert of an ordered object
    // searches all members before it and made this quadratic.
    Json rows_json = Json::object();
    auto& row_members = rows_json.get_ref<Json::object_t&>();
    row_members.reserve(rows.size());
    for (const auto& [id, row] : rows) row_members.emplace_back(id, row.to_json());
    // "rows" keeps its place after "disjunct_positions", the head's first member.
    Json head = head_json();
    auto& head_members = head.get_ref<Json::object_t&>();
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(head_members.size() + 1);
    for (auto& member : head_members) {
        members.emplace_back(member.first, std::move(member.second));
        // The size is 1 just once, right after the first head member, so the rows are moved in a
        // single time. This relies on the head having at least one member; with an empty head the
        // loop would not run and the rows would be lost.
        if (members.size() == 1) members.emplace_back("rows", std::move(rows_json));
    }
    return out;
}

// Encodes the state other than the rows. The disjunct positions are written first and even when
// empty, because to_json places the rows after the first member.
Json ShapeMembership::head_json() const {
    Json out = Json::object();
    Json disjuncts = Json::array();
    for (const auto& disjunct : disjunct_positions) disjuncts.push_back(disjunct);
    out["disjunct_positions"] = std::move(disjuncts);
    // Empty recovery collections are left out, and from_json reads a missing one as empty, so the
    // round trip holds.
    if (!recovery_deletes.empty()) {
        Json deletes = Json::object();
        auto& delete_members = deletes.get_ref<Json::object_t&>();
        delete_members.reserve(recovery_deletes.size());
        for (const auto& [id, mutation] : recovery_deletes) delete_members.emplace_back(id, mutation);
        out["recovery_deletes"] = std::move(deletes);
    }
    if (!recovery_present.empty()) out["recovery_present"] = Json(recovery_present);
    // Tests the optional and not the set's size: an engaged empty set must still be written as an
    // empty array.
    if (refetch_delivered) out["refetch_delivered"] = Json(*refetch_delivered);
    return out;
}

// Compares the same four fields that head_json writes. A field added to one must be added to the
// other, or a changed head would compare as equal.
bool ShapeMembership::same_head(const ShapeMembership& other) const {
    return disjunct_positions == other.disjunct_positions && recovery_deletes == other.recovery_deletes &&
           recovery_present == other.recovery_present && refetch_delivered == other.refetch_delivered;
}

// Holds a value for the row, creating the row if needed and leaving its tags alone. Successive
// partial objects add up: holding {"a":1} and then {"b":2} leaves {"a":1,"b":2}. If either side is
// not an object, the new value replaces the old one. A held delete is cancelled.
void ShapeMembership::defer_upsert(const std::string& id, const Json& value) {
    auto& row = rows[id];
    row.pending_value = row.pending_value && row.pending_value->is_object() && value.is_object()
                            ? membership_merged(*row.pending_value, value)
                            : value;
    row.pending_delete = false;
}

// Replaces the whole row, so its tags, conditions and held value go too. A later defer_upsert then
// starts from its own value and not from columns held before the delete.
void ShapeMembership::defer_delete(const std::string& id) {
    ShapeMembershipRow row;
    row.pending_delete = true;
    rows[id] = std::move(row);
}

// Releases the held value or delete. A row with tags stays a member; one without, such as a row
// that defer_upsert created, is removed. An unknown id is ignored.
void ShapeMembership::finish_upsert(const std::string& id) {
    auto it = rows.find(id);
    if (it == rows.end()) return;
    it->second.pending_value.reset();
    it->second.pending_delete = false;
    if (it->second.tags.empty()) rows.erase(it);
}

void ShapeMembership::finish_delete(const std::string& id) { rows.erase(id); }

// Drops what the server's messages built up but keeps held deletes, which have not been finished
// yet. The kept rows are stripped down to that flag.
void ShapeMembership::reset_for_refetch() {
    // Must be emptied so that the next tagged upsert can set new positions;
    // materialize_shape_upsert fills them just when they are empty.
    disjunct_positions.clear();
    std::erase_if(rows, [](const auto& entry) { return !entry.second.pending_delete; });
    for (auto& [id, row] : rows) {
        row.tags.clear();
        row.active_conditions.reset();
        row.pending_value.reset();
    }
    recovery_deletes.clear();
    recovery_present.clear();
    refetch_delivered.reset();
}

void ShapeMembership::begin_full_refetch() {
    reset_for_refetch();
    // Comes after the reset, which clears the optional. The engaged empty set is what sets this
    // state apart from no full refetch.
    refetch_delivered.emplace();
}

// The reset comes first because it also clears recovery_deletes. If an id occurs twice in the
// list, the last mutation wins.
void ShapeMembership::begin_stale_recovery(std::vector<RecoveryDelete> deletes) {
    reset_for_refetch();
    for (auto& [id, mutation] : deletes) recovery_deletes[std::move(id)] = std::move(mutation);
}

// Returns the recorded deletes whose ids were not seen again. With deletes for a, b and c and an
// upsert of b in between, the result is a and c, in key order. Both collections are cleared, so a
// second call returns nothing.
std::vector<RecoveryDelete> ShapeMembership::finish_stale_recovery() {
    std::vector<RecoveryDelete> out;
    for (const auto& [id, mutation] : recovery_deletes) {
        if (!recovery_present.contains(id)) out.emplace_back(id, mutation);
    }
    recovery_deletes.clear();
    recovery_present.clear();
    return out;
}

void ShapeMembership::apply_change(const std::string& id, const std::set<ShapeTag>& added,
                                   const std::set<ShapeTag>& removed) {
    auto& row = rows[id];
    // Removal comes before insertion, so a tag that is in both sets ends up on the row.
    for (const auto& tag : removed) row.tags.erase(tag);
    row.tags.insert(added.begin(), added.end());
}

// Returns the ids of the rows that leave the shape and removes them from the state. A row that
// matches no pattern is left alone, even if it has no tags. On an error the rows visited before it
// may already be changed; materialize_shape_messages runs this on its own copy.
Result<std::vector<std::string>> ShapeMembership::apply_move_out(const std::vector<MovePattern>& patterns) {
    std::vector<std::string> left;
    for (auto& [id, row] : rows) {
        const auto positions = matching_positions(patterns, row);
        if (positions.empty()) continue;
        // Without conditions the tags alone decide: matching ones are erased, and the row leaves
        // when none remain.
        if (!row.active_conditions) {
            for (const auto& pattern : patterns) row.tags.erase(ShapeTag{pattern.pos, pattern.value});
            if (row.tags.empty()) left.push_back(id);
            continue;
        }
        // With conditions the tags stay on the row and just the flags change, so a later move-in
        // can still match them and switch the flags back on.
        auto& conditions = *row.active_conditions;
        for (const auto pos : positions) {
            if (pos >= conditions.size()) return std::unexpected(membership_out_of_range());
            conditions[pos] = false;
        }
        // With no disjuncts the loop below would keep nothing and every matched row would be
        // dropped, so this is an error instead.
        if (disjunct_positions.empty()) return fail("shape membership is missing DNF positions for active conditions");
        bool kept = false;
        // One satisfied disjunct keeps the row. With disjuncts [[0,1],[2]] and flags
        // [true,true,false], a move-out at position 0 gives [false,true,false]: the first fails on
        // 0 and the second on 2, so the row leaves. Had flag 2 been true, it would stay. A
        // disjunct with no positions is satisfied.
        for (const auto& disjunct : disjunct_positions) {
            bool satisfied = true;
            for (const auto pos : disjunct) {
                if (pos >= conditions.size()) return std::unexpected(membership_out_of_range());
                // The loop goes on after a false flag, so the remaining positions of this disjunct
                // are still range checked.
                if (!conditions[pos]) satisfied = false;
            }
            if (satisfied) {
                kept = true;
                break;
            }
        }
        if (!kept) left.push_back(id);
    }
    // Erasing waits until the loop over the rows is done, since removing the current entry would
    // invalidate its iterator.
    for (const auto& id : left) {
        rows.erase(id);
        // A row that has left no longer counts as present, so finish_stale_recovery will return
        // its recorded delete.
        recovery_present.erase(id);
    }
    return left;
}

// Switches flags on for rows already known and adds no rows. Rows without conditions are skipped,
// because their membership rests on their tags.
Result<void> ShapeMembership::apply_move_in(const std::vector<MovePattern>& patterns) {
    for (auto& [id, row] : rows) {
        if (!row.active_conditions) continue;
        for (const auto pos : matching_positions(patterns, row)) {
            if (pos >= row.active_conditions->size()) return std::unexpected(membership_out_of_range());
            (*row.active_conditions)[pos] = true;
        }
    }
    return {};
}

// Reads the patterns of a move event. An empty array is valid and gives an empty list, but one
// malformed pattern fails the whole event.
Result<std::vector<MovePattern>> move_patterns(const Json& headers) {
    auto patterns = headers.find("patterns");
    if (patterns == headers.end()) return fail("shape move event is missing patterns");
    if (!patterns->is_array()) return fail("shape move event patterns must be an array");
    std::vector<MovePattern> out;
    for (const auto& pattern : *patterns) {
        if (!pattern.is_object()) return fail("shape move event pattern must be an object");
        auto pos = pattern.find("pos");
        // A missing, negative or non-integer position ends up as nullopt and so shares one error.
        std::optional<std::uint64_t> position = pos == pattern.end() ? std::nullopt : membership_unsigned(*pos);
        if (!position) return fail("shape move event pattern is missing pos");
        auto value = pattern.find("value");
        if (value == pattern.end() || !value->is_string()) return fail("shape move event pattern is missing value");
        out.push_back({*position, value->get<std::string>()});
    }
    return out;
}

Result<std::vector<std::string>> string_array_header(const Json& headers, std::string_view name) {
    std::vector<std::string> out;
    auto it = headers.find(name);
    // An absent or null header means an empty list; other non-arrays are errors.
    if (it == headers.end() || it->is_null()) return out;
    if (!it->is_array()) return fail("shape {} header must be an array", name);
    for (const auto& element : *it) {
        if (!element.is_string()) return fail("shape {} header must contain strings", name);
        out.push_back(element.get<std::string>());
    }
    return out;
}

// Splits each tag at its slashes. A segment's index is its position, and its text is the value.
// "a//b" gives the pairs (0,a) and (2,b) and the positions [0,2]. The positions get one entry for
// each tag, which can serve as a disjunct, while the pairs of all tags share one set.
NormalizedTags normalize_tags(const std::vector<std::string>& tags) {
    NormalizedTags out;
    for (const auto& tag : tags) {
        std::vector<std::uint64_t> positions;
        std::uint64_t segment = 0;
        std::size_t start = 0;
        for (;;) {
            const auto slash = tag.find('/', start);
            const auto end = slash == std::string::npos ? tag.size() : slash;
            // An empty segment adds no pair, but the index still advances past it, so later
            // segments keep their positions.
            if (end > start) {
                positions.push_back(segment);
                out.pairs.insert({segment, tag.substr(start, end - start)});
            }
            if (slash == std::string::npos) break;
            start = slash + 1;
            ++segment;
        }
        out.positions.push_back(std::move(positions));
    }
    return out;
}

// Both position and value must match, since a row can have several values at one position. The
// result is a set, so two matching patterns at one position count once.
std::set<std::uint64_t> matching_positions(const std::vector<MovePattern>& patterns, const ShapeMembershipRow& row) {
    std::set<std::uint64_t> out;
    for (const auto& pattern : patterns) {
        if (row.tags.contains(ShapeTag{pattern.pos, pattern.value})) out.insert(pattern.pos);
    }
    return out;
}

namespace {

// The value's string id comes first, then a string key, then the first element of an array key:
// with no usable value, the key ["7","x"] gives "7".
Result<std::string> membership_delete_id(const ElectricShapeMessage& message) {
    if (message.value && message.value->is_object()) {
        auto id = message.value->find("id");
        if (id != message.value->end() && id->is_string()) return id->get<std::string>();
    }
    if (message.key) {
        if (message.key->is_string()) return message.key->get<std::string>();
        if (message.key->is_array() && !message.key->empty() && message.key->front().is_string())
            return message.key->front().get<std::string>();
    }
    return fail("shape delete message is missing id");
}

}  // namespace

// Tells which rows a batch of messages names before it is applied. Reading is lenient: a delete or
// upsert without a usable id is skipped here, while materialize_shape_messages reports an error
// for it.
MembershipReach membership_reach(const std::vector<ElectricShapeMessage>& messages) {
    MembershipReach reach;
    for (const auto& message : messages) {
        const Json& headers = message.headers;
        if (auto event = headers.find("event"); event != headers.end() && event->is_string()) {
            // Events name tag patterns and not ids, so they may touch any row.
            reach.every_row = true;
            continue;
        }
        auto operation = headers.find("operation");
        if (operation != headers.end() && operation->is_string() && *operation == "delete") {
            if (auto id = membership_delete_id(message)) reach.ids.insert(std::move(*id));
            continue;
        }
        if (message.value && message.value->is_object()) {
            auto id = message.value->find("id");
            if (id != message.value->end() && id->is_string()) reach.ids.insert(id->get<std::string>());
        }
    }
    return reach;
}

namespace {

// A move-out's rows become deletes; a move-in widens what the shape holds.
Result<void> materialize_shape_event(const std::string& name, const Json& headers, ShapeMembership& membership,
                                     MaterializedShape& out) {
    if (name == "move-out") {
        auto patterns = BC_TRY(move_patterns(headers));
        // The rows are already gone from the membership at this point; the deletes carry just the
        // id, as no value is known.
        for (auto& id : BC_TRY(membership.apply_move_out(patterns)))
            out.messages.push_back(ParsedDelete{std::move(id), std::nullopt, std::nullopt});
        return {};
    }
    if (name == "move-in") {
        // A move-in adds nothing to the output, as it changes flags on known rows only.
        BC_TRY(membership.apply_move_in(BC_TRY(move_patterns(headers))));
        return {};
    }
    return fail("unsupported shape event {}", name);
}

// The row's active conditions from the message's header: none when the
// header is absent, null or empty.
Result<void> read_active_conditions(const Json& headers, ShapeMembershipRow& row) {
    if (auto conditions = headers.find("active_conditions");
        conditions == headers.end() || conditions->is_null() || (conditions->is_array() && conditions->empty())) {
        // An update without the header clears earlier flags, which puts the row back under the tag
        // rule in apply_move_out.
        row.active_conditions.reset();
    } else if (conditions->is_array()) {
        std::vector<bool> flags;
        for (const auto& flag : *conditions) {
            if (!flag.is_boolean()) return fail("shape active_conditions header must contain booleans");
            flags.push_back(flag.get<bool>());
        }
        row.active_conditions = std::move(flags);
    } else {
        return fail("shape active_conditions header must be an array");
    }
    return {};
}

// An insert or update with a value: its tags applied to the membership and
// the value, merged over a held one, added as an upsert.
Result<void> materialize_shape_upsert(const ElectricShapeMessage& message, ShapeMembership& membership,
                                      MaterializedShape& out, std::set<std::string>& upserted) {
    // The caller has checked that the value is set.
    if (!message.value->is_object()) return fail("shape upsert value must be object");
    const Json& headers = message.headers;
    const std::string id = BC_TRY(string_field(*message.value, "id"));
    // Just the ids with a recorded delete are tracked, as finish_stale_recovery looks up no
    // others.
    if (membership.recovery_deletes.contains(id)) membership.recovery_present.insert(id);
    const auto tags = normalize_tags(BC_TRY(string_array_header(headers, "tags")));
    const auto removed = normalize_tags(BC_TRY(string_array_header(headers, "removed_tags")));
    // The first tagged upsert fixes the disjuncts for the shape, and later ones leave them until
    // reset_for_refetch clears them. Tags "x/y" and "/z" give [[0,1],[1]].
    if (membership.disjunct_positions.empty() && !tags.positions.empty())
        membership.disjunct_positions = tags.positions;
    membership.apply_change(id, tags.pairs, removed.pairs);
    auto& row = membership.rows[id];
    BC_TRY(read_active_conditions(headers, row));
    // The server has sent the row again, so a held delete no longer applies.
    row.pending_delete = false;
    // Keeps the closing loop of materialize_shape_messages from sending the held value a second
    // time. The held value itself stays on the row until finish_upsert.
    upserted.insert(id);
    // A held value keeps the columns that a later partial update leaves out.
    out.messages.push_back(ParsedUpsert{row.pending_value && row.pending_value->is_object()
                                            ? membership_merged(*row.pending_value, *message.value)
                                            : *message.value});
    return {};
}

}  // namespace

// The output follows the order of the messages, with held rows at the end. The membership is taken
// by value, so on an error the partly changed copy is dropped and nothing is returned from it.
Result<MaterializedShape> materialize_shape_messages(const std::vector<ElectricShapeMessage>& messages,
                                                     ShapeMembership membership, bool up_to_date) {
    MaterializedShape out;
    std::set<std::string> upserted;
    for (const auto& message : messages) {
        const Json& headers = message.headers;
        if (auto event = headers.find("event"); event != headers.end() && event->is_string()) {
            BC_TRY(materialize_shape_event(event->get_ref<const std::string&>(), headers, membership, out));
            continue;
        }
        if (auto control = headers.find("control"); control != headers.end() && control->is_string()) {
            // Adds just a marker to the output; the membership is not reset here.
            if (control->get_ref<const std::string&>() == "must-refetch")
                out.messages.push_back(ParsedMustRefetch{});
            else
                out.messages.push_back(ParsedControl{});
            continue;
        }
        auto operation = headers.find("operation");
        const bool has_operation = operation != headers.end() && operation->is_string();
        if (has_operation && operation->get_ref<const std::string&>() == "delete") {
            ParsedDelete deletion;
            deletion.id = BC_TRY(membership_delete_id(message));
            if (message.value && message.value->is_object()) {
                deletion.value = *message.value;
                auto echo = message.value->find("last_client_mutation_id");
                deletion.last_client_mutation_id = nullable_string(echo == message.value->end() ? nullptr : &*echo);
            }
            // Erasing the row also drops a held value or delete, so the closing loop does not emit
            // it after this delete.
            membership.rows.erase(deletion.id);
            membership.recovery_present.erase(deletion.id);
            out.messages.push_back(std::move(deletion));
            continue;
        }
        // A missing or non-string operation passes this check, and the message is then treated as
        // an upsert if it has a value.
        if (has_operation && *operation != "insert" && *operation != "update")
            return fail("unsupported shape operation {}", operation->get_ref<const std::string&>());
        if (!message.value) {
            // Made in place: a moved temporary makes GCC 12 warn of a value it cannot see set.
            out.messages.emplace_back(std::in_place_type<ParsedControl>);
            continue;
        }
        BC_TRY(materialize_shape_upsert(message, membership, out, upserted));
    }
    // Emits held rows that this batch did not upsert, and does so on each call until they are
    // finished. If a and b both hold values and the batch updates a, then a has already gone out
    // merged and b goes out here.
    for (const auto& [id, row] : membership.rows) {
        if (upserted.contains(id)) continue;
        if (row.pending_delete) {
            // A held delete waits for up_to_date, because until then a later message may upsert
            // the row and cancel it.
            if (up_to_date) out.messages.push_back(ParsedDelete{id, std::nullopt, std::nullopt});
        } else if (row.pending_value) {
            out.messages.push_back(ParsedUpsert{*row.pending_value});
        }
    }
    // Moved last, since the loop above still reads the rows.
    out.membership = std::move(membership);
    return out;
}

}  // namespace bc::plugins::db::sync
