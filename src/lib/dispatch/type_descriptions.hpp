#pragma once

// The owners' public types for the typed front-end declarations, found by
// their declared names through the command rows' group column: each group's
// owner describes its own types beside its command handler. Constant lookup;
// any thread (the collection is the caller's).

#include <optional>
#include <string_view>

#include "util/json_describe.hpp"

namespace bc::dispatch {

// The description of the type named `name` by the first group owner that has
// it (registering what it reaches), or nullopt when no owner has it.
std::optional<json::TypeDesc> describe_owned_type(std::string_view name, json::TypeCollection& types);

}  // namespace bc::dispatch
