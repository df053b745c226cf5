#pragma once

// Where a link finally leads: a chain of symbolic links followed for at most
// 20 steps, the final target made canonical. Linux has no Finder aliases, so
// a step that is not a symbolic link always ends the chain. Blocking, any
// thread, no state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::files::link_processing {

enum class TargetType { File, Directory };

constexpr auto json_enum(json::Tag<TargetType>) {
    return json::enumeration<TargetType>("TargetType",
                                         {{TargetType::File, "file"}, {TargetType::Directory, "directory"}});
}

struct LinkTargetResult {
    bool alias = false;
    std::optional<std::string> target_path;
    std::optional<TargetType> target_type;

    friend bool operator==(const LinkTargetResult&, const LinkTargetResult&) = default;
};

// Absent values are written as null.
constexpr auto json_record(json::Tag<LinkTargetResult>) {
    using namespace json;
    using R = LinkTargetResult;
    return record<R>("LinkTargetResult", Unknown::Ignore, field("alias", &R::alias),
                     field("targetPath", &R::target_path), field("targetType", &R::target_type));
}

// Errors: 100 "Path does not exist" (also for a NUL in the path), 101 "Read
// metadata failed: {}", 102 "Failed to read symlink: {}", 102 "Circular link
// detected", 103 "Canonicalize failed: {}", and 504 with own_data's refusal
// text for a path, a link on the way or a final target in the application's
// own data (each step's link is judged and read through one descriptor).
std::expected<LinkTargetResult, types::error::Error> get_link_target(std::string_view absolute_path);

// One alias step: here never an alias.
std::expected<LinkTargetResult, types::error::Error> resolve_shortcut(std::string_view path);

}  // namespace bc::plugins::files::link_processing
