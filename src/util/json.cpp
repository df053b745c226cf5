#include "util/json.hpp"

#include "util/json_reader.hpp"

namespace bc::json {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> parse(std::string_view text) { return read_json_text(text, DuplicateKeys::LastWins); }

}  // namespace bc::json

#ifdef BC_JSON_LITERALS_OUT_OF_LINE
// The build's copy of nlohmann's header only declares its literal operators
// (see cmake/json_literals.cmake); they are compiled here, once.
NLOHMANN_JSON_NAMESPACE_BEGIN
inline namespace literals {
inline namespace json_literals {

nlohmann::json operator""_json(const char* s, std::size_t n) { return nlohmann::json::parse(s, s + n); }

nlohmann::json::json_pointer operator""_json_pointer(const char* s, std::size_t n) {
    return nlohmann::json::json_pointer(std::string(s, n));
}

}  // namespace json_literals
}  // namespace literals
NLOHMANN_JSON_NAMESPACE_END
#endif
