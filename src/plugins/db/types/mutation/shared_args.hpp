/*
 * Gives mutations that need nothing, one id or one context id a plain struct each, paired with a
 * json_record overload that maps its members to JSON keys. Unknown::Deny makes a key outside that
 * list an error, so a misspelt key is refused instead of being ignored.
 */
#pragma once

// The small argument records that several mutations share.

#include <string>

#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

// For mutations that take no arguments; any key is refused.
struct EmptyMutationArgs {
    friend bool operator==(const EmptyMutationArgs&, const EmptyMutationArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<EmptyMutationArgs>) {
    return bc::json::record<EmptyMutationArgs>("EmptyMutationArgs", bc::json::Unknown::Deny);
}

struct IdMutationArgs {
    std::string id;
    friend bool operator==(const IdMutationArgs&, const IdMutationArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<IdMutationArgs>) {
    using namespace bc::json;
    return record<IdMutationArgs>("IdMutationArgs", Unknown::Deny, field("id", &IdMutationArgs::id));
}

// Not interchangeable with IdMutationArgs: {"contextId":"c1"} reads as this record, while
// {"id":"c1"} is refused.
struct ContextIdMutationArgs {
    std::string context_id;
    friend bool operator==(const ContextIdMutationArgs&, const ContextIdMutationArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<ContextIdMutationArgs>) {
    using namespace bc::json;
    return record<ContextIdMutationArgs>("ContextIdMutationArgs", Unknown::Deny,
                                         field("contextId", &ContextIdMutationArgs::context_id));
}

}  // namespace bc::plugins::db::types::mutation
