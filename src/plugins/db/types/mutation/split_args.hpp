/*
 * Describes how split and context runtime arguments pass between JSON and plain C++ structs. Each
 * struct has a json_record overload beside it that binds its members to camel-case keys, and
 * SoloSide has a json_enum overload that binds its values to words. The order of the fields is
 * also the order of the array form, so moving a field changes how positional input is read. The
 * records only carry values: whether an id exists, is empty or agrees with another id is not
 * checked here.
 */
#pragma once

// Argument records of the splits, the split-screen operations and the
// context runtime (what a context's split-screen view shows).

#include <string>

#include "plugins/db/types/mutation/field_kinds.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

// Where an app shown alone stands; the same words as the column
// context_runtime.active_solo_side.
enum class SoloSide { Fullscreen, Left, Right };

// These words are both the JSON form and the column's words, so a label changed here no longer
// matches what the column holds.
constexpr auto json_enum(bc::json::Tag<SoloSide>) {
    return bc::json::enumeration<SoloSide>(
        "SoloSide", {{SoloSide::Fullscreen, "fullscreen"}, {SoloSide::Left, "left"}, {SoloSide::Right, "right"}});
}

struct ContextRuntimeActivateSplitArgs {
    std::string context_id;
    std::string split_id;
    std::string left_app_id;
    std::string right_app_id;

    friend bool operator==(const ContextRuntimeActivateSplitArgs&, const ContextRuntimeActivateSplitArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<ContextRuntimeActivateSplitArgs>) {
    using namespace bc::json;
    using A = ContextRuntimeActivateSplitArgs;
    // All four fields are strings, so a wrong order would still parse. The array
    // ["c1","s1","a1","a2"] puts a1 on the left and a2 on the right; swapping the last two fields
    // would swap the sides without an error.
    return record<A>("ContextRuntimeActivateSplitArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("splitId", &A::split_id), field("leftAppId", &A::left_app_id),
                     field("rightAppId", &A::right_app_id));
}

struct ContextRuntimeActivateSoloArgs {
    std::string context_id;
    std::string app_id;
    // The initial value serves records built in C++. The field has no or_default(), so JSON has to
    // name the side even for "fullscreen".
    SoloSide side = SoloSide::Fullscreen;

    friend bool operator==(const ContextRuntimeActivateSoloArgs&, const ContextRuntimeActivateSoloArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<ContextRuntimeActivateSoloArgs>) {
    using namespace bc::json;
    using A = ContextRuntimeActivateSoloArgs;
    return record<A>("ContextRuntimeActivateSoloArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("appId", &A::app_id), field("side", &A::side));
}

struct ContextRuntimeSetNotificationsMutedArgs {
    std::string context_id;
    // A JSON record without "muted" is refused; it does not fall back to this false and unmute the
    // context.
    bool muted = false;

    friend bool operator==(const ContextRuntimeSetNotificationsMutedArgs&,
                           const ContextRuntimeSetNotificationsMutedArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<ContextRuntimeSetNotificationsMutedArgs>) {
    using namespace bc::json;
    using A = ContextRuntimeSetNotificationsMutedArgs;
    return record<A>("ContextRuntimeSetNotificationsMutedArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("muted", &A::muted));
}

struct CanvasSplitCreateArgs {
    std::string id;
    std::string context_id;
    // Any double fits, negative or fractional; this record sets no range for the position.
    double position_x = 0;
    double position_y = 0;
    // Absent: stored as 1. In the array form the position cannot be skipped.
    Omittable<double> scale;
    std::string left_app_id;
    std::string right_app_id;

    friend bool operator==(const CanvasSplitCreateArgs&, const CanvasSplitCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasSplitCreateArgs>) {
    using namespace bc::json;
    using A = CanvasSplitCreateArgs;
    // "scale" is fifth, ahead of both app ids, so an array has to fill it to reach them. An object
    // can simply leave the key out.
    return record<A>("CanvasSplitCreateArgs", Unknown::Deny, field("id", &A::id), field("contextId", &A::context_id),
                     field("positionX", &A::position_x), field("positionY", &A::position_y),
                     omittable("scale", &A::scale), field("leftAppId", &A::left_app_id),
                     field("rightAppId", &A::right_app_id));
}

// Where a new split lies; the scale has no default here.
struct SplitPlacementArgs {
    double x = 0;
    double y = 0;
    // Only an initial value. A record built in C++ that forgets the scale carries 0, not the 1
    // that is stored for an absent scale in CanvasSplitCreateArgs.
    double scale = 0;

    // The doubles are compared exactly, so a scale computed as 0.1 + 0.2 is not equal to 0.3, and
    // a record holding a NaN is not equal even to itself.
    friend bool operator==(const SplitPlacementArgs&, const SplitPlacementArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<SplitPlacementArgs>) {
    using namespace bc::json;
    using A = SplitPlacementArgs;
    return record<A>("SplitPlacementArgs", Unknown::Deny, field("x", &A::x), field("y", &A::y),
                     field("scale", &A::scale));
}

// Nothing here ties source_app_id to the left or the right app; a record where it equals neither
// still parses.
struct SplitscreenCreateAndActivateArgs {
    std::string context_id;
    std::string split_id;
    std::string source_app_id;
    std::string left_app_id;
    std::string right_app_id;
    SplitPlacementArgs placement;

    friend bool operator==(const SplitscreenCreateAndActivateArgs&, const SplitscreenCreateAndActivateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<SplitscreenCreateAndActivateArgs>) {
    using namespace bc::json;
    using A = SplitscreenCreateAndActivateArgs;
    // "placement" is read through the record of SplitPlacementArgs, so its own rules hold inside
    // it: {"x":10,"y":20,"scale":1} passes, while a missing "scale" or an extra key fails the
    // whole record.
    return record<A>("SplitscreenCreateAndActivateArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("splitId", &A::split_id), field("sourceAppId", &A::source_app_id),
                     field("leftAppId", &A::left_app_id), field("rightAppId", &A::right_app_id),
                     field("placement", &A::placement));
}

// Carries the pair expected before the change as well as the change. To put a3 in place of a2 in a
// split of a1 and a2, the expected ids are a1 and a2, the outgoing id a2 and the incoming id a3.
// That the outgoing id is one of the pair is not checked here.
struct SplitscreenReplaceActiveMemberArgs {
    std::string context_id;
    std::string split_id;
    std::string expected_left_app_id;
    std::string expected_right_app_id;
    std::string outgoing_app_id;
    std::string incoming_app_id;

    friend bool operator==(const SplitscreenReplaceActiveMemberArgs&,
                           const SplitscreenReplaceActiveMemberArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<SplitscreenReplaceActiveMemberArgs>) {
    using namespace bc::json;
    using A = SplitscreenReplaceActiveMemberArgs;
    return record<A>("SplitscreenReplaceActiveMemberArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("splitId", &A::split_id), field("expectedLeftAppId", &A::expected_left_app_id),
                     field("expectedRightAppId", &A::expected_right_app_id),
                     field("outgoingAppId", &A::outgoing_app_id), field("incomingAppId", &A::incoming_app_id));
}

// Both members are named, but not the side either one is on, so code that needs the side has to
// find it from the split itself.
struct SplitscreenCloseMemberArgs {
    std::string context_id;
    std::string split_id;
    std::string closing_app_id;
    std::string remaining_app_id;

    friend bool operator==(const SplitscreenCloseMemberArgs&, const SplitscreenCloseMemberArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<SplitscreenCloseMemberArgs>) {
    using namespace bc::json;
    using A = SplitscreenCloseMemberArgs;
    return record<A>("SplitscreenCloseMemberArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("splitId", &A::split_id), field("closingAppId", &A::closing_app_id),
                     field("remainingAppId", &A::remaining_app_id));
}

struct SplitscreenDestroyRelationArgs {
    std::string context_id;
    std::string split_id;

    friend bool operator==(const SplitscreenDestroyRelationArgs&, const SplitscreenDestroyRelationArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<SplitscreenDestroyRelationArgs>) {
    using namespace bc::json;
    using A = SplitscreenDestroyRelationArgs;
    return record<A>("SplitscreenDestroyRelationArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("splitId", &A::split_id));
}

}  // namespace bc::plugins::db::types::mutation
