#pragma once

// JSON objects from outside (RC replies, the backend's settings): one value,
// an object, no member given twice at its top level.

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/failure.hpp"

namespace bc::plugins::rclone {

using JsonSax = nlohmann::json_sax<nlohmann::json>;

// With a `sink`, the top-level member named `diverted` reaches it as parse
// events and stands in the tree as null, so a large member (a job's listing)
// never becomes a tree.
Result<nlohmann::json> parse_strict_object(std::string_view text, std::string_view diverted = {},
                                           JsonSax* sink = nullptr);

}  // namespace bc::plugins::rclone
