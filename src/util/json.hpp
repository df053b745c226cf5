#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/failure.hpp"

namespace bc {

// Members are written in insertion order: the wire formats fix key orders.
using Json = nlohmann::ordered_json;

namespace json {

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Json& value);
// Indented JSON text (two spaces), same replacement rule.
std::string dump_pretty(const Json& value);

// Parses JSON text as a request value: a key written twice keeps its first
// position and its last value. Text nested deeper than 512 levels is refused
// ("JSON nested deeper than 512 levels"); the time is linear in the text's
// size (see json_reader.hpp). Use this for every text from outside.
Result<Json> parse(std::string_view text);

}  // namespace json
}  // namespace bc
