#include "plugins/rclone/strict_json.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace bc::plugins::rclone {

Result<nlohmann::json> parse_strict_object(std::string_view text) {
    std::string duplicate;
    std::vector<std::vector<std::string>> keys;
    nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) keys.emplace_back();
        if (event == E::object_end && !keys.empty()) keys.pop_back();
        if (event == E::key && !keys.empty() && depth == 1) {
            auto& seen = keys.back();
            auto name = parsed.get<std::string>();
            if (std::find(seen.begin(), seen.end(), name) != seen.end() && duplicate.empty()) duplicate = name;
            seen.push_back(std::move(name));
        }
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text, cb);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!duplicate.empty()) return fail("duplicate field `{}`", duplicate);
    if (!value.is_object()) return fail("expected a JSON object");
    return value;
}

}  // namespace bc::plugins::rclone
