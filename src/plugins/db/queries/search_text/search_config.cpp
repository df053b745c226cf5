/*
 * Turns the raw search input into a SearchConfig with checked, deduplicated and bounded values.
 * Context IDs are the one part that can make it fail: too many of them, or one that is not UUID
 * text, end the build with an error. Numbers out of range are brought to the nearest bound
 * instead, and fields left unset keep the defaults of SearchConfig or mean every kind.
 */
#include "plugins/db/queries/search_text/search_config.hpp"

#include <algorithm>
#include <unordered_set>

namespace bc::plugins::db::queries::search {

namespace {

bool search_config_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string search_config_shown_char(std::string_view text, std::size_t at) {
    // Made unsigned so that a byte such as 0xC3 prints as `c3` and not as a negative number.
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7F) return fmt::format("`{}`", text[at]);
    return fmt::format("byte 0x{:02x}", c);
}

}  // namespace

// Accepts 32 hex digits, or 36 characters with hyphens closing the groups 8-4-4-4-12, either form
// optionally in braces. Positions in the messages start at 1 and do not count an opening brace,
// while the length message counts the whole text: "{abc}" is reported as 5.
Result<void> check_uuid_text(std::string_view text) {
    std::string_view body = text;
    // The size test comes first because front() and back() must not be called on an empty view.
    if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, body.size() - 2);
    }
    if (body.size() == 32) {
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (!search_config_is_hex(body[i])) {
                return fail("invalid character: expected a hexadecimal digit, found {} at {}",
                            search_config_shown_char(body, i), i + 1);
            }
        }
        return {};
    }
    if (body.size() != 36) {
        return fail("invalid length: expected 32 or 36 characters, found {}", text.size());
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place) {
            if (body[i] != '-') {
                return fail("invalid group: expected `-` at {}, found {}", i + 1, search_config_shown_char(body, i));
            }
        } else if (!search_config_is_hex(body[i])) {
            return fail("invalid character: expected a hexadecimal digit, found {} at {}",
                        search_config_shown_char(body, i), i + 1);
        }
    }
    return {};
}

Result<SearchConfig> build_search_config(const DbGlobalSearchInput& input) {
    SearchConfig config;
    const auto& filters = input.filters;

    if (filters && filters->context_ids) {
        const auto& given = *filters->context_ids;
        // Counts the IDs as given, so duplicates use up the allowance too.
        if (given.size() > kMaxContextIds) {
            return fail("global search accepts at most {} context IDs", kMaxContextIds);
        }
        for (const auto& id : given) {
            if (auto checked = check_uuid_text(id); !checked) {
                return fail(
                    std::move(checked).error().context(fmt::format("global search context ID is not a UUID: {}", id)));
            }
        }
        std::vector<std::string> ids;
        // The views point into `given`, which outlives the set. IDs are compared as text, so two
        // spellings of one UUID both stay; the first of equal texts keeps its place.
        std::unordered_set<std::string_view> seen;
        for (const auto& id : given) {
            if (seen.insert(id).second) ids.push_back(id);
        }
        config.context_ids = std::move(ids);
    }

    if (filters && filters->kinds) {
        for (DbSearchKind kind : *filters->kinds) {
            if (std::find(config.kinds.begin(), config.kinds.end(), kind) == config.kinds.end()) {
                config.kinds.push_back(kind);
            }
        }
    } else {
        config.kinds.assign(std::begin(types::search::kAllSearchKinds), std::end(types::search::kAllSearchKinds));
    }

    const auto& limits = input.limits;
    // Only the upper side is bounded, so a limit of 0 stays 0; the text length below is also
    // raised to its minimum.
    if (limits && limits->contexts) config.context_limit = std::min(*limits->contexts, kMaxContextLimit);
    if (limits && limits->entities) config.entity_limit = std::min(*limits->entities, kMaxEntityLimit);
    if (input.max_text_length) {
        config.max_text_length = std::clamp(*input.max_text_length, kMinMaxTextLength, kMaxMaxTextLength);
    }
    config.include_archived = filters && filters->include_archived.value_or(false);
    return config;
}

}  // namespace bc::plugins::db::queries::search
