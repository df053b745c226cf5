#pragma once

// The settings of one global search, built from the request at the start of
// the run on the database thread. Building checks the context ids; it is the
// only step of the request that can refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/db/types/search/search_input.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::queries::search {

using types::search::DbGlobalSearchInput;
using types::search::DbSearchKind;

inline constexpr std::size_t kMaxContextIds = 100;
inline constexpr std::uint32_t kDefaultContextLimit = 10;
inline constexpr std::uint32_t kMaxContextLimit = 25;
inline constexpr std::uint32_t kDefaultEntityLimit = 30;
inline constexpr std::uint32_t kMaxEntityLimit = 100;
inline constexpr std::uint32_t kDefaultMaxTextLength = 160;
inline constexpr std::uint32_t kMinMaxTextLength = 32;
inline constexpr std::uint32_t kMaxMaxTextLength = 500;

struct SearchConfig {
    // Repeats dropped, first occurrences in order; may be empty.
    std::vector<DbSearchKind> kinds;
    // Absent: every context. Present: UUID texts exactly as given, repeated
    // texts dropped; at most 100; may be empty (nothing is searched).
    std::optional<std::vector<std::string>> context_ids;
    std::uint32_t context_limit = kDefaultContextLimit;
    std::uint32_t entity_limit = kDefaultEntityLimit;
    std::uint32_t max_text_length = kDefaultMaxTextLength;
    bool include_archived = false;

    friend bool operator==(const SearchConfig&, const SearchConfig&) = default;
};

// Refuses more than 100 context ids ("global search accepts at most 100
// context IDs", counted before repeats are dropped) and, in list order, the
// first id that is not a UUID ("global search context ID is not a UUID: {}"
// with the UUID reader's message as cause).
Result<SearchConfig> build_search_config(const DbGlobalSearchInput& input);

// Checks a UUID text: 32 hex digits or hyphenated 8-4-4-4-12, either
// optionally in braces; either case (all forms the database reads). The
// failure says what is wrong with it.
Result<void> check_uuid_text(std::string_view text);

}  // namespace bc::plugins::db::queries::search
