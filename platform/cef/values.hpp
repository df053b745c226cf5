#pragma once

// The engine's value objects (cef_value_create): a null, boolean, integer,
// real, text, list or dictionary. Used for preferences and for the site
// permission lists. Not synchronised: one thread at a time. A read-only
// value refuses every setter (the engine hands some out that way).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cef/ref_counted.hpp"

namespace bc::platform::cef {

enum class ValueType { null, boolean, integer, real, string, list, dictionary };

// The name written in type errors ("a boolean", ...).
std::string_view value_type_name(ValueType type);

class Value final : public RefCounted {
public:
    using List = std::vector<RefPtr<Value>>;
    using Dictionary = std::map<std::string, RefPtr<Value>, std::less<>>;

    static RefPtr<Value> make();
    static RefPtr<Value> make_bool(bool v);
    static RefPtr<Value> make_int(std::int32_t v);
    static RefPtr<Value> make_string(std::string v);
    static RefPtr<Value> make_list(List v);
    static RefPtr<Value> make_dictionary(Dictionary v);

    ValueType type() const;
    bool is_read_only() const { return m_read_only; }
    void set_read_only() { m_read_only = true; }

    // False (and no change) on a read-only value.
    bool set_null();
    bool set_bool(bool v);
    bool set_int(std::int32_t v);
    bool set_double(double v);
    bool set_string(std::string v);
    bool set_list(List v);
    bool set_dictionary(Dictionary v);

    // The getters answer false, 0, 0.0 or "" for a value of another type.
    bool get_bool() const;
    std::int32_t get_int() const;
    double get_double() const;
    std::string get_string() const;

    // Lists: the size (0 for a non-list) and an element (null out of range).
    std::size_t list_size() const;
    RefPtr<Value> list_at(std::size_t index) const;
    // Dictionaries: a member (null when missing) and typed reads (a missing
    // key reads as 0 or false).
    RefPtr<Value> dict_get(std::string_view key) const;
    std::int32_t dict_int(std::string_view key) const;
    bool dict_bool(std::string_view key) const;

private:
    Value() = default;
    template <class T>
    bool assign(T v);

    std::variant<std::monostate, bool, std::int32_t, double, std::string, List, Dictionary> m_data;
    bool m_read_only = false;
};

}  // namespace bc::platform::cef
