#include "util/json.hpp"

#include "util/json_reader.hpp"

namespace bc::json {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> parse(std::string_view text) { return read_json_text(text, DuplicateKeys::LastWins); }

}  // namespace bc::json
