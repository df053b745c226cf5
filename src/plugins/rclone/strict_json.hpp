#pragma once

// JSON objects from outside (RC replies, the backend's settings): one value,
// an object, no member given twice at its top level.

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/failure.hpp"

namespace bc::plugins::rclone {

Result<nlohmann::json> parse_strict_object(std::string_view text);

}  // namespace bc::plugins::rclone
