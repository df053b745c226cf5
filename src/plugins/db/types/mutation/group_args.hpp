#pragma once

// Canvas group members and the argument records of "canvasGroup.update" and
// "canvasGroup.dissolve". The group fallout planner builds the same update
// records, so every field means the same whoever filled it in.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

// The kind of a canvas object; the word also names the kind in messages.
enum class CanvasGroupMemberKind { App, Split, File, Note };

constexpr auto json_enum(bc::json::Tag<CanvasGroupMemberKind>) {
    return bc::json::enumeration<CanvasGroupMemberKind>("CanvasGroupMemberKind",
                                                        {{CanvasGroupMemberKind::App, "app"},
                                                         {CanvasGroupMemberKind::Split, "split"},
                                                         {CanvasGroupMemberKind::File, "file"},
                                                         {CanvasGroupMemberKind::Note, "note"}});
}

// One canvas object of any kind. Two references are the same member when the
// kinds are equal and the id texts are equal byte for byte (ids are not
// parsed or case-folded). Written as {"kind":..,"id":..}.
struct CanvasGroupMemberRef {
    CanvasGroupMemberKind kind = CanvasGroupMemberKind::App;
    std::string id;

    friend bool operator==(const CanvasGroupMemberRef&, const CanvasGroupMemberRef&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasGroupMemberRef>) {
    using namespace bc::json;
    return record<CanvasGroupMemberRef>("CanvasGroupMemberRef", Unknown::Deny,
                                        field("kind", &CanvasGroupMemberRef::kind),
                                        field("id", &CanvasGroupMemberRef::id));
}

struct CanvasGroupPositionArgs {
    double position_x = 0;
    double position_y = 0;

    friend bool operator==(const CanvasGroupPositionArgs&, const CanvasGroupPositionArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasGroupPositionArgs>) {
    using namespace bc::json;
    return record<CanvasGroupPositionArgs>("CanvasGroupPositionArgs", Unknown::Deny,
                                           field("positionX", &CanvasGroupPositionArgs::position_x),
                                           field("positionY", &CanvasGroupPositionArgs::position_y));
}

// One member change. A missing "groupId" reads as null, which takes the
// member out of its group; keeping it means repeating the current group in
// both "expectedGroupId" and "groupId". Null position or scale: unchanged.
struct CanvasGroupMemberPatchArgs {
    CanvasGroupMemberRef member;
    std::optional<std::string> expected_group_id;
    std::optional<std::string> group_id;
    std::optional<CanvasGroupPositionArgs> position;
    std::optional<double> scale;

    friend bool operator==(const CanvasGroupMemberPatchArgs&, const CanvasGroupMemberPatchArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasGroupMemberPatchArgs>) {
    using namespace bc::json;
    using A = CanvasGroupMemberPatchArgs;
    // The array form may end after "groupId", not before it.
    return record<A>("CanvasGroupMemberPatchArgs", Unknown::Deny, field("member", &A::member),
                     field("expectedGroupId", &A::expected_group_id), field("groupId", &A::group_id),
                     field("position", &A::position).or_default(), field("scale", &A::scale).or_default());
}

struct CanvasGroupCreateArgs {
    std::string id;
    std::string color;

    friend bool operator==(const CanvasGroupCreateArgs&, const CanvasGroupCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasGroupCreateArgs>) {
    using namespace bc::json;
    return record<CanvasGroupCreateArgs>("CanvasGroupCreateArgs", Unknown::Deny,
                                         field("id", &CanvasGroupCreateArgs::id),
                                         field("color", &CanvasGroupCreateArgs::color));
}

// Lists are required even when empty.
struct CanvasGroupUpdateArgs {
    std::string context_id;
    std::vector<CanvasGroupCreateArgs> create_groups;
    std::vector<std::string> delete_group_ids;
    std::vector<CanvasGroupMemberPatchArgs> members;

    friend bool operator==(const CanvasGroupUpdateArgs&, const CanvasGroupUpdateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasGroupUpdateArgs>) {
    using namespace bc::json;
    using A = CanvasGroupUpdateArgs;
    return record<A>("CanvasGroupUpdateArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("createGroups", &A::create_groups), field("deleteGroupIds", &A::delete_group_ids),
                     field("members", &A::members));
}

struct CanvasGroupDissolveArgs {
    std::string group_id;
    friend bool operator==(const CanvasGroupDissolveArgs&, const CanvasGroupDissolveArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasGroupDissolveArgs>) {
    using namespace bc::json;
    return record<CanvasGroupDissolveArgs>("CanvasGroupDissolveArgs", Unknown::Deny,
                                           field("groupId", &CanvasGroupDissolveArgs::group_id));
}

}  // namespace bc::plugins::db::types::mutation

// Combines the kind's ordinal with the id's bytes, so equal references hash
// alike.
template <>
struct std::hash<bc::plugins::db::types::mutation::CanvasGroupMemberRef> {
    std::size_t operator()(const bc::plugins::db::types::mutation::CanvasGroupMemberRef& ref) const noexcept {
        const std::size_t h = std::hash<std::string>{}(ref.id);
        return h ^ (static_cast<std::size_t>(ref.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
