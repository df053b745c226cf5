#pragma once

// The shared types' declared JSON forms, found by the name the command rows
// give them.

#include <optional>
#include <string_view>

#include "util/json_describe.hpp"

namespace bc::types {

// The description of the shared type named `name`, registering it (and what
// it reaches) in `types`; nullopt when no shared type has that name.
std::optional<bc::json::TypeDesc> describe_shared_type(std::string_view name, bc::json::TypeCollection& types);

}  // namespace bc::types
