#pragma once

// The canvas clipboard's document and the records that travel with it: the
// content JSON that the application puts on the system clipboard beside plain
// text, the placements of a paste, the sources of a pending cut, the outcome of
// a paste, and the two internal records exchanged with the database thread.
//
// Reading is strict: every listed key is required, unlisted and repeated keys
// are refused, any JSON number reads as a double, and only white space may
// follow the document. Writing is compact and deterministic (keys in declared
// order, numbers in their shortest round-trip form with a fraction: 120 is
// "120.0"), so the same content always gives the same bytes; the paste relies
// on that when it compares the clipboard with a fresh serialisation.
//
// Pure values; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/db/types/mutation/group_args.hpp"
#include "util/failure.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::clipboard {

using mutation::CanvasGroupMemberKind;
using mutation::CanvasGroupMemberRef;

// The value of "app": marks a document as this application's own.
inline constexpr std::string_view clipboard_app_name = "brindlecourt";

struct CanvasClipboardPoint {
    double x = 0;
    double y = 0;

    friend bool operator==(const CanvasClipboardPoint&, const CanvasClipboardPoint&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardPoint>) {
    using namespace bc::json;
    return record<CanvasClipboardPoint>("CanvasClipboardPoint", Unknown::Deny, field("x", &CanvasClipboardPoint::x),
                                        field("y", &CanvasClipboardPoint::y));
}

// A sticky note as it was captured; content and colour in canonical form.
struct CanvasClipboardNote {
    std::string id;
    CanvasClipboardPoint position;
    double scale = 1;
    std::string content;
    std::string color;

    friend bool operator==(const CanvasClipboardNote&, const CanvasClipboardNote&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardNote>) {
    using namespace bc::json;
    using N = CanvasClipboardNote;
    return record<N>("CanvasClipboardNote", Unknown::Deny, field("id", &N::id), field("position", &N::position),
                     field("scale", &N::scale), field("content", &N::content), field("color", &N::color));
}

// One captured canvas object, tagged by "kind". Notes are the only kind the
// clipboard carries; the tag is written first and read anywhere in the object.
struct CanvasClipboardEntity {
    CanvasClipboardNote note;

    friend bool operator==(const CanvasClipboardEntity&, const CanvasClipboardEntity&) = default;
};

Result<CanvasClipboardEntity> read_json(bc::json::Tag<CanvasClipboardEntity>, const Json& j,
                                        const bc::json::ReadOptions& options);
Json write_json(const CanvasClipboardEntity& entity);
// {"kind": "note", ...the note's fields}.
constexpr std::string_view json_type_name(bc::json::Tag<CanvasClipboardEntity>) { return "CanvasClipboardEntity"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<CanvasClipboardEntity>, bc::json::TypeCollection& types);
inline std::vector<CanvasClipboardEntity> json_samples(bc::json::Tag<CanvasClipboardEntity>) {
    return {{bc::json::sample<CanvasClipboardNote>(bc::json::Fill::Set)}};
}

// The whole document. Equality is structural: ids and texts byte for byte,
// numbers as doubles (0.0 equals -0.0).
struct CanvasClipboardContent {
    std::string app;
    std::string operation_id;
    std::vector<CanvasGroupMemberRef> roots;
    std::vector<CanvasClipboardEntity> entities;

    friend bool operator==(const CanvasClipboardContent&, const CanvasClipboardContent&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardContent>) {
    using namespace bc::json;
    using C = CanvasClipboardContent;
    return record<C>("CanvasClipboardContent", Unknown::Deny, field("app", &C::app),
                     field("operationId", &C::operation_id), field("roots", &C::roots),
                     field("entities", &C::entities));
}

// Where one entity goes in a paste.
struct CanvasClipboardPlacement {
    std::string entity_id;
    std::string id;
    CanvasClipboardPoint position;

    friend bool operator==(const CanvasClipboardPlacement&, const CanvasClipboardPlacement&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardPlacement>) {
    using namespace bc::json;
    using P = CanvasClipboardPlacement;
    return record<P>("CanvasClipboardPlacement", Unknown::Deny, field("entityId", &P::entity_id), field("id", &P::id),
                     field("position", &P::position));
}

// Where a cut entity came from; written only (the pending-cut view).
struct CanvasClipboardSource {
    std::string context_id;
    CanvasClipboardEntity entity;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardSource>) {
    using namespace bc::json;
    return record<CanvasClipboardSource>("CanvasClipboardSource", Unknown::Deny,
                                         field("contextId", &CanvasClipboardSource::context_id),
                                         field("entity", &CanvasClipboardSource::entity));
}

enum class CanvasClipboardApplyOutcome { Applied, NeedsCopyPlan, Stale };

constexpr auto json_enum(bc::json::Tag<CanvasClipboardApplyOutcome>) {
    return bc::json::enumeration<CanvasClipboardApplyOutcome>(
        "CanvasClipboardApplyOutcome", {{CanvasClipboardApplyOutcome::Applied, "applied"},
                                        {CanvasClipboardApplyOutcome::NeedsCopyPlan, "needsCopyPlan"},
                                        {CanvasClipboardApplyOutcome::Stale, "stale"}});
}

// What a capture returns: the content, the context of each entity (parallel
// to the entities) and the owner at capture time (none for anonymous data).
struct CanvasClipboardSnapshot {
    CanvasClipboardContent content;
    std::vector<std::string> source_context_ids;
    std::optional<std::string> owner_id;

    friend bool operator==(const CanvasClipboardSnapshot&, const CanvasClipboardSnapshot&) = default;
};

// A paste for the database thread. `source_context_ids` is present only for
// a move (the pending cut's sources); its presence alone selects a move.
struct CanvasClipboardDbPaste {
    CanvasClipboardContent content;
    std::string context_id;
    std::vector<CanvasClipboardPlacement> placements;
    std::optional<std::string> owner_id;
    std::optional<std::vector<std::string>> source_context_ids;
};

// The document read from clipboard text: the whole text must be one document
// (only white space after it), nested at most json::max_json_depth levels.
// Failures are the reader's texts ("missing field `app`", "duplicate field
// `id`", "unknown variant `file`, expected `note`", ...).
Result<CanvasClipboardContent> read_clipboard_content(std::string_view text);

// The compact serialisation. Fails only for text that is not valid UTF-8
// (the serializer's message).
Result<std::string> write_clipboard_content(const CanvasClipboardContent& content);

}  // namespace bc::plugins::db::types::clipboard
