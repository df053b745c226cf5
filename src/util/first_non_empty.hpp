#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bc::util {

// The primary when present, else the fallback, trimmed; nothing when neither is
// present or the text taken is blank. A blank primary does not fall back: a
// setting that is set but empty switches its feature off.
std::optional<std::string> first_non_empty(std::optional<std::string_view> primary,
                                           std::optional<std::string_view> fallback);

}  // namespace bc::util
