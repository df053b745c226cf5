#pragma once

// Field kinds and reading variants that the mutation argument records need
// beyond the shared record reader.
//
// - `Omittable<T>`: a key that may be left out but, when present, must carry
//   a value; JSON null is refused with T's own invalid-type text. (A nullable
//   key is `std::optional<T>`, a three-state patch key `bc::json::Tristate<T>`.)
// - `read_labelled_enum`: the enumeration reading of the file-browser records,
//   whose object form also takes an empty object as the unit value.
// - `read_record_counting_surplus`: the record reading of the file-browser
//   records, whose surplus array elements are reported against the field count
//   ("invalid length 3, expected 2 elements in sequence").

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

template <class T>
class Omittable {
public:
    Omittable() = default;
    Omittable(T value) : m_value(std::move(value)) {}

    bool has_value() const { return m_value.has_value(); }
    const T& value() const { return *m_value; }
    T& value() { return *m_value; }
    const std::optional<T>& as_optional() const { return m_value; }

    friend bool operator==(const Omittable&, const Omittable&) = default;

private:
    std::optional<T> m_value;
};

template <class T>
Result<Omittable<T>> read_json(bc::json::Tag<Omittable<T>>, const Json& j, const bc::json::ReadOptions& options) {
    // Reading null as T fails with the text that names null and T's type.
    T value{};
    BC_TRY(bc::json::read_into(j, value, options));
    return Omittable<T>(std::move(value));
}

template <class T>
Json write_json(const Omittable<T>& value) {
    return value.has_value() ? bc::json::write(value.value()) : Json(nullptr);
}

// Declared as T itself; its field may be left out (the table says so).
template <class T>
bc::json::TypeDesc describe_json_inline(bc::json::Tag<Omittable<T>>, bc::json::TypeCollection& types) {
    return bc::json::describe<T>(types);
}

// Its samples: a present value only. The mutation records are read, never
// sent, and an absent key is declared as missing, which a table writes as null.
template <class T>
std::vector<Omittable<T>> json_samples(bc::json::Tag<Omittable<T>>) {
    return {Omittable<T>(bc::json::sample<T>(bc::json::Fill::Set))};
}

// The field table entry of an omittable key: it may be left out of an object
// and off the end of an array.
template <class C, class T>
constexpr auto omittable(std::string_view key, Omittable<T> C::*member) {
    return bc::json::field(key, member).or_default();
}

template <class E>
Result<E> read_labelled_enum(const Json& j) {
    static constexpr auto def = json_enum(bc::json::Tag<E>{});
    static constexpr auto labels = [] {
        std::array<std::string_view, def.values.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = def.values[i].second;
        return out;
    }();
    auto find = [&](const std::string& label) -> Result<E> {
        for (const auto& [value, text] : def.values) {
            if (text == label) return value;
        }
        return std::unexpected(bc::json::unknown_variant(label, labels.data(), labels.size()));
    };
    if (j.is_string()) return find(j.get_ref<const std::string&>());
    if (j.is_object()) {
        const auto& object = j.get_ref<const Json::object_t&>();
        if (object.size() != 1) {
            return std::unexpected(bc::json::invalid_value("map", "map with a single key"));
        }
        E value = BC_TRY(find(object.front().first));
        const Json& unit = object.front().second;
        if (!unit.is_null() && !(unit.is_object() && unit.empty())) {
            return std::unexpected(bc::json::invalid_type(unit, "unit"));
        }
        return value;
    }
    return std::unexpected(bc::json::invalid_type(j, "string or map"));
}

template <class T>
Result<T> read_record_counting_surplus(const Json& j, const bc::json::ReadOptions& options) {
    using Def = decltype(json_record(bc::json::Tag<T>{}));
    constexpr std::size_t fields = Def::size;
    T out{};
    if (j.is_array() && j.size() > fields) {
        // Every field is read before the surplus is looked at, so a bad
        // element is named first.
        const auto& array = j.get_ref<const Json::array_t&>();
        Json head(Json::array_t(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(fields)));
        BC_TRY((bc::json::detail::read_record<T>(head, out, options)));
        return std::unexpected(bc::json::invalid_length(array.size(), fmt::format("{} element{} in sequence", fields,
                                                                                  fields == 1 ? "" : "s")));
    }
    BC_TRY((bc::json::detail::read_record<T>(j, out, options)));
    return out;
}

}  // namespace bc::plugins::db::types::mutation
