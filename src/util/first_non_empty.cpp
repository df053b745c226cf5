/*
 * Chooses by presence before trimming, so a primary of two spaces with fallback "x" gives nothing;
 * the text is copied only once it proves non-blank.
 */
#include "util/first_non_empty.hpp"

#include "util/text.hpp"

namespace bc::util {

std::optional<std::string> first_non_empty(std::optional<std::string_view> primary,
                                           std::optional<std::string_view> fallback) {
    const std::optional<std::string_view> taken = primary ? primary : fallback;
    if (!taken) return std::nullopt;
    const std::string_view trimmed = text::trim(*taken);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace bc::util
