#pragma once

// JSON written straight into text, for replies too large to build as a tree
// first. The bytes are exactly those json::dump writes for the same value
// (same escapes, invalid UTF-8 replaced the same way), so a reply can switch
// between the two forms without a change on the wire.
//
// JsonText can only come from TextWriter or from a dumped tree: text from
// anywhere else never passes as ready JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc {

class JsonText {
public:
    // The compact text of a tree, as json::dump writes it.
    static JsonText from_tree(const Json& value);

    const std::string& str() const { return m_text; }
    std::string take() && { return std::move(m_text); }

    // The tree of the text (parsed with the request reader's limits).
    Result<Json> tree() const;

    friend bool operator==(const JsonText&, const JsonText&) = default;

private:
    friend class TextWriter;
    explicit JsonText(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

namespace json {

// Appends `text` as a JSON string, quotes included, as json::dump writes it.
void append_string(std::string& out, std::string_view text);

}  // namespace json

// Writes one value: containers opened and closed in order, a key before each
// member of an object. A call out of order marks the writer broken and
// finish() then fails, so a coding slip never leaves invalid text behind.
class TextWriter {
public:
    explicit TextWriter(std::size_t reserve_bytes = 0) { m_out.reserve(reserve_bytes); }

    TextWriter& begin_object();
    TextWriter& end_object();
    TextWriter& begin_array();
    TextWriter& end_array();
    TextWriter& key(std::string_view name);
    TextWriter& string(std::string_view text);
    TextWriter& number(std::uint64_t value);
    TextWriter& number(std::int64_t value);
    // A float in json::dump's digits (3 as 3.0), null when not finite.
    TextWriter& real(double value);
    TextWriter& boolean(bool value);
    TextWriter& null();
    // A value written before (by a writer or as a dumped tree), copied as it
    // is: a reply can keep the text of parts that repeat.
    TextWriter& value(const JsonText& text);

    template <class T>
    TextWriter& optional(const std::optional<T>& value) {
        if (!value) return null();
        if constexpr (std::is_same_v<T, std::string>) {
            return string(*value);
        } else if constexpr (std::is_same_v<T, bool>) {
            return boolean(*value);
        } else if constexpr (std::is_signed_v<T>) {
            return number(static_cast<std::int64_t>(*value));
        } else {
            return number(static_cast<std::uint64_t>(*value));
        }
    }

    std::size_t size() const { return m_out.size(); }
    // Room for at least this many bytes in all, so that a large value once
    // its size can be told is not moved again as it grows.
    void reserve(std::size_t total_bytes) { m_out.reserve(total_bytes); }

    // The finished value; fails when a container is left open, nothing was
    // written, or a call came out of order.
    Result<JsonText> finish() &&;

private:
    enum class Open : std::uint8_t { Object, Array };
    // Before a value: the comma, and the check that a value may come here.
    void before_value();
    void after_value();
    void open(Open kind, char bracket);
    void close(Open kind, char bracket);
    template <class Integer>
    TextWriter& integer(Integer value);

    std::string m_out;
    std::vector<Open> m_open;
    bool m_need_comma = false;
    bool m_after_key = false;
    bool m_done = false;  // a complete top-level value was written
    bool m_broken = false;
};

}  // namespace bc
