/*
 * Parses text in a single pass in which StrictSax builds the tree through its base class while it
 * watches the keys of the top-level object. When a sink is given, the events of one chosen member
 * go to that sink instead of the tree. A syntax error is thrown by the base and caught by
 * parse_strict_object, which looks for a duplicate key and a non-object value only after the whole
 * text has parsed.
 */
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
    // The `true` makes the base throw on a syntax error, also for one inside the diverted member;
    // the sink is not told of it.
    StrictSax(nlohmann::json& root, std::string_view diverted, JsonSax* sink)
        : Base(root, true), m_diverted(diverted), m_sink(sink) {}

    bool null() { return m_diverting ? scalar(m_sink->null()) : Base::null(); }
    bool boolean(bool value) { return m_diverting ? scalar(m_sink->boolean(value)) : Base::boolean(value); }
    bool number_integer(nlohmann::json::number_integer_t value) {
        return m_diverting ? scalar(m_sink->number_integer(value)) : Base::number_integer(value);
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) {
        return m_diverting ? scalar(m_sink->number_unsigned(value)) : Base::number_unsigned(value);
    }
    bool number_float(nlohmann::json::number_float_t value, const std::string& text) {
        return m_diverting ? scalar(m_sink->number_float(value, text)) : Base::number_float(value, text);
    }
    bool string(std::string& value) { return m_diverting ? scalar(m_sink->string(value)) : Base::string(value); }
    bool binary(nlohmann::json::binary_t& value) {
        return m_diverting ? scalar(m_sink->binary(value)) : Base::binary(value);
    }
    bool start_object(std::size_t elements) {
        if (m_diverting) return open(m_sink->start_object(elements));
        ++m_depth;
        return Base::start_object(elements);
    }
    bool end_object() {
        if (m_diverting) return close(m_sink->end_object());
        --m_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t elements) {
        return m_diverting ? open(m_sink->start_array(elements)) : Base::start_array(elements);
    }
    bool end_array() { return m_diverting ? close(m_sink->end_array()) : Base::end_array(); }
    bool key(std::string& name) {
        // Keys inside the diverted value belong to the sink alone and are not checked for
        // duplicates.
        if (m_diverting) return m_sink->key(name);
        // Parsing goes on after a repeat, and just the first repeated name is kept for the error.
        if (m_depth == 1 && !m_seen.insert(name).second && m_duplicate.empty()) m_duplicate = name;
        const bool divert = m_depth == 1 && m_sink != nullptr && name == m_diverted;
        if (!Base::key(name)) return false;
        if (!divert) return true;
        m_diverting = true;
        m_divert_depth = 0;
        // The null completes the member in the tree, so the base is ready for the next key when
        // the sink has taken the real value.
        return Base::null();
    }
    const std::string& duplicate() const { return m_duplicate; }

private:
    bool scalar(bool go_on) {
        // At depth 0 the scalar was the whole diverted value, so the next event is the tree's
        // again.
        if (m_divert_depth == 0) m_diverting = false;
        return go_on;
    }
    bool open(bool go_on) {
        ++m_divert_depth;
        return go_on;
    }
    bool close(bool go_on) {
        // For `[{"a":1}]` the depth runs 1, 2, 1, 0, and the final bracket ends the diversion.
        if (--m_divert_depth == 0) m_diverting = false;
        return go_on;
    }

    // Counts open objects, not arrays: in `{"a":[{"b":1}]}` the key `a` is met at 1 and `b` at 2.
    int m_depth = 0;
    std::unordered_set<std::string> m_seen;
    std::string m_duplicate;
    std::string_view m_diverted;
    JsonSax* m_sink;
    bool m_diverting = false;
    std::size_t m_divert_depth = 0;
};

}  // namespace

Result<nlohmann::json> parse_strict_object(std::string_view text, std::string_view diverted, JsonSax* sink) {
    nlohmann::json value;
    StrictSax sax(value, diverted, sink);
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
