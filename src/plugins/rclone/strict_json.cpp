#include "plugins/rclone/strict_json.hpp"

#include <string>
#include <unordered_set>

namespace bc::plugins::rclone {

namespace {

// The plain tree builder, watching the top level's keys. (The library's
// callback parser rescans the enclosing array at every object's end, which
// makes a listing of n entries cost n squared.)
class StrictSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
    explicit StrictSax(nlohmann::json& root) : Base(root, true) {}

    bool start_object(std::size_t elements) {
        ++m_depth;
        return Base::start_object(elements);
    }
    bool end_object() {
        --m_depth;
        return Base::end_object();
    }
    bool key(std::string& name) {
        if (m_depth == 1 && !m_seen.insert(name).second && m_duplicate.empty()) m_duplicate = name;
        return Base::key(name);
    }
    const std::string& duplicate() const { return m_duplicate; }

private:
    int m_depth = 0;
    std::unordered_set<std::string> m_seen;
    std::string m_duplicate;
};

}  // namespace

Result<nlohmann::json> parse_strict_object(std::string_view text) {
    nlohmann::json value;
    StrictSax sax(value);
    try {
        nlohmann::json::sax_parse(text, &sax);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!sax.duplicate().empty()) return fail("duplicate field `{}`", sax.duplicate());
    if (!value.is_object()) return fail("expected a JSON object");
    return value;
}

}  // namespace bc::plugins::rclone
