#pragma once

// Reading and writing records as JSON through one field table per record.
//
// A record type declares its table next to itself, found by argument-dependent
// lookup:
//
//   constexpr auto json_record(bc::json::Tag<Rect>) {
//       using namespace bc::json;
//       return record<Rect>("Rect", Unknown::Ignore,
//                           field("x", &Rect::x), field("y", &Rect::y), ...);
//   }
//
// and an enumeration of unit values its list of JSON names:
//
//   constexpr auto json_enum(bc::json::Tag<Kind>) {
//       return bc::json::enumeration<Kind>("Kind", {{Kind::App, "app"}, {Kind::Note, "note"}});
//   }
//
// Types with a JSON form of their own provide `read_json(Tag<T>, const Json&,
// const ReadOptions&) -> Result<T>` and/or `write_json(const T&) -> Json`.
// A type with its own writer must not be implicitly constructible from other
// written types (make such constructors explicit): the writer would be chosen
// for those types too.
//
// Reading follows the rules that the front end's requests were always read by
// (and whose error texts callers show): an object is read by key or an array
// by position; unknown keys are refused or skipped per record; a missing
// required key is "missing field `k`"; integers are checked for integral value
// and range; booleans and strings are strict. In a parsed request the keys of
// an object are visited in ascending byte order; in JSON text (KeyOrder::AsWritten,
// with parse_keep_duplicates) in the written order, and a repeated key is
// "duplicate field `k`". Every failure is a value; nothing throws.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/failure.hpp"

namespace bc::json {

template <class T>
struct Tag {};

enum class KeyOrder {
    // A parsed request: each key once (the last one written wins), visited in
    // ascending byte order.
    Sorted,
    // JSON text read as written: keys in text order, repeats are refused.
    AsWritten,
};

struct ReadOptions {
    KeyOrder order = KeyOrder::Sorted;
};

// A field where a missing key, null and a value mean three different things.
template <class T>
class Tristate {
public:
    Tristate() = default;
    Tristate(T value) : m_state(State::Value), m_value(std::move(value)) {}
    static Tristate null() {
        Tristate t;
        t.m_state = State::Null;
        return t;
    }

    bool is_missing() const { return m_state == State::Missing; }
    bool is_null() const { return m_state == State::Null; }
    bool has_value() const { return m_state == State::Value; }
    const T& value() const { return *m_value; }
    T& value() { return *m_value; }
    // Missing and null both read as no value.
    std::optional<T> as_optional() const { return m_value; }

    friend bool operator==(const Tristate&, const Tristate&) = default;

private:
    enum class State { Missing, Null, Value };
    State m_state = State::Missing;
    std::optional<T> m_value;
};

enum class Unknown {
    Deny,    // an unknown key fails the read
    Ignore,  // unknown keys are skipped
};

template <class C, class M>
struct FieldDef {
    using Class = C;
    using Member = M;

    std::string_view key;
    M C::*member;
    // A missing key (or a short array) leaves the value-initialised member.
    bool defaulted = false;
    // A missing key is refused even for an optional member.
    bool required = false;
    // When writing, an absent optional is left out instead of written as null.
    bool omit_absent = false;

    constexpr FieldDef or_default() const {
        FieldDef f = *this;
        f.defaulted = true;
        return f;
    }
    constexpr FieldDef require() const {
        FieldDef f = *this;
        f.required = true;
        return f;
    }
    constexpr FieldDef omit_if_absent() const {
        FieldDef f = *this;
        f.omit_absent = true;
        return f;
    }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTristate : std::false_type {};
template <class T>
struct IsTristate<Tristate<T>> : std::true_type {};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view key, M C::*member) {
    FieldDef<C, M> f{key, member};
    // A patch field can be left out of an object and off the end of an array.
    if constexpr (IsTristate<M>::value) f.defaulted = true;
    return f;
}

template <class T, class... F>
struct RecordDef {
    std::string_view name;
    Unknown unknown;
    std::tuple<F...> fields;
    static constexpr std::size_t size = sizeof...(F);
};

template <class T, class... F>
constexpr RecordDef<T, F...> record(std::string_view name, Unknown unknown, F... fields) {
    static_assert(sizeof...(F) <= 64, "records hold at most 64 fields");
    return RecordDef<T, F...>{name, unknown, std::tuple<F...>{fields...}};
}

template <class E, std::size_t N>
struct EnumDef {
    std::string_view name;
    std::array<std::pair<E, std::string_view>, N> values;

    constexpr std::string_view to_name(E value) const {
        for (const auto& [v, n] : values) {
            if (v == value) return n;
        }
        return {};
    }
};

template <class E, std::size_t N>
constexpr EnumDef<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&values)[N]) {
    EnumDef<E, N> def{name, {}};
    for (std::size_t i = 0; i < N; ++i) def.values[i] = values[i];
    return def;
}

template <class T>
concept HasRecord = requires {
    json_record(Tag<T>{});
};
template <class T>
concept HasEnum = requires {
    json_enum(Tag<T>{});
};
template <class T>
concept HasCustomRead = requires(const Json& j, const ReadOptions& o) {
    { read_json(Tag<T>{}, j, o) } -> std::convertible_to<Result<T>>;
};
template <class T>
concept HasCustomWrite = requires(const T& v) {
    { write_json(v) } -> std::convertible_to<Json>;
};

// ---- error texts ------------------------------------------------------------

// How a value is named in "invalid type: {}": null, "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);
// Shortest round-trip form with at least one fractional digit: 3e9 gives
// "3000000000.0", 1e20 gives "1e20".
std::string format_float(double value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);

Failure invalid_type(const Json& value, std::string_view expected);
Failure invalid_value(std::string_view unexpected, std::string_view expected);
Failure invalid_length(std::size_t length, std::string_view expected);
// These two name only a key, never a value, and carry their code.
inline constexpr std::string_view missing_field_code = "missing field";
inline constexpr std::string_view duplicate_field_code = "duplicate field";
Failure missing_field(std::string_view key);
Failure duplicate_field(std::string_view key);
Failure unknown_field(std::string_view key, const std::string_view* keys, std::size_t count);
Failure unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

// JSON text parsed so that a key written twice in one object is kept twice,
// for reading with KeyOrder::AsWritten.
Result<Json> parse_keep_duplicates(std::string_view text);

// ---- reading ----------------------------------------------------------------

template <class T>
Result<void> read_into(const Json& j, T& out, const ReadOptions& options);

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else
        static_assert(sizeof(T) == 0, "unsupported integer type");
}

template <class T>
Result<void> read_integer(const Json& j, T& out) {
    constexpr std::string_view name = integer_name<T>();
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::unexpected(invalid_value(fmt::format("integer `{}`", v), name));
        }
        out = static_cast<T>(v);
        return {};
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                return std::unexpected(invalid_value(fmt::format("integer `{}`", v), name));
            }
        } else {
            if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return std::unexpected(invalid_value(fmt::format("integer `{}`", v), name));
            }
        }
        out = static_cast<T>(v);
        return {};
    }
    return std::unexpected(invalid_type(j, name));
}

template <class R>
constexpr auto keys_of(const R& def) {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      def.fields);
}

template <class F>
constexpr bool may_be_missing(const F& f) {
    using M = typename F::Member;
    if (f.required) return false;
    return f.defaulted || IsOptional<M>::value || IsTristate<M>::value;
}

// A record's members by address, in table order. The readers and writers
// below are compiled once per member type and shared by every record; a
// record contributes only its tables and this list.
template <class T>
auto member_addresses(T& value) {
    using Address = std::conditional_t<std::is_const_v<T>, const void*, void*>;
    static constexpr auto def = json_record(Tag<std::remove_const_t<T>>{});
    return std::apply(
        [&](const auto&... f) {
            return std::array<Address, sizeof...(f)>{static_cast<Address>(&(value.*(f.member)))...};
        },
        def.fields);
}

template <class M>
Result<void> read_member(const Json& j, void* member, const ReadOptions& options) {
    return read_into(j, *static_cast<M*>(member), options);
}

struct FieldReader {
    std::string_view key;
    Result<void> (*read)(const Json&, void*, const ReadOptions&) = nullptr;
    bool defaulted = false;
    bool may_be_missing = false;
};

struct RecordReader {
    std::string_view name;
    Unknown unknown = Unknown::Deny;
    const FieldReader* fields = nullptr;
    const std::string_view* keys = nullptr;
    std::size_t size = 0;
};

template <class T>
struct ReadTable {
    static constexpr auto def = json_record(Tag<T>{});
    static constexpr auto keys = keys_of(def);
    static constexpr auto fields = std::apply(
        [](const auto&... f) {
            return std::array<FieldReader, sizeof...(f)>{
                FieldReader{f.key, &read_member<typename std::remove_cvref_t<decltype(f)>::Member>, f.defaulted,
                            may_be_missing(f)}...};
        },
        def.fields);
    static constexpr RecordReader reader{def.name, def.unknown, fields.data(), keys.data(), fields.size()};
};

// The indices of an object's members in ascending byte order of their keys.
// Shared by every record, so the sort is compiled once.
std::vector<std::size_t> byte_order(const Json::object_t& object);

// Reads an object's members (visited as stored, or in `order`) into the
// record's members.
Result<void> read_object_fields(const Json::object_t& object, const std::vector<std::size_t>* order,
                                const RecordReader& record, void* const* members, const ReadOptions& options);
// Reads an object (visited as stored), an array by position, or names the
// type that was expected.
Result<void> read_record_fields(const Json& j, const RecordReader& record, void* const* members,
                                const ReadOptions& options);
// Whether a failed read of `j` is read again in byte order of its keys.
bool reread_in_byte_order(const Json& j, const ReadOptions& options);

template <class T>
Result<void> read_record(const Json& j, T& out, const ReadOptions& options) {
    const RecordReader& record = ReadTable<T>::reader;
    auto r = read_record_fields(j, record, member_addresses(out).data(), options);
    if (r || !reread_in_byte_order(j, options)) return r;
    // Without repeated keys the outcome of a read does not depend on the
    // order of visits, only which failure is named does: read as stored,
    // and only on failure again in byte order to name the right one.
    const auto& object = j.get_ref<const Json::object_t&>();
    const std::vector<std::size_t> order = byte_order(object);
    T fresh{};
    return read_object_fields(object, &order, record, member_addresses(fresh).data(), options);
}

template <class E>
Result<void> read_enum(const Json& j, E& out) {
    static constexpr auto def = json_enum(Tag<E>{});
    static constexpr auto names = [] {
        std::array<std::string_view, def.values.size()> n{};
        for (std::size_t i = 0; i < n.size(); ++i) n[i] = def.values[i].second;
        return n;
    }();
    auto find = [&](const std::string& name) -> Result<void> {
        for (const auto& [v, n] : def.values) {
            if (n == name) {
                out = v;
                return {};
            }
        }
        return std::unexpected(unknown_variant(name, names.data(), names.size()));
    };
    if (j.is_string()) {
        return find(j.get_ref<const std::string&>());
    }
    if (j.is_object()) {
        const auto& object = j.get_ref<const Json::object_t&>();
        if (object.size() != 1) {
            return std::unexpected(invalid_value("map", "map with a single key"));
        }
        BC_TRY(find(object.front().first));
        if (!object.front().second.is_null()) {
            return std::unexpected(invalid_type(object.front().second, "unit variant"));
        }
        return {};
    }
    return std::unexpected(invalid_type(j, "string or map"));
}

}  // namespace detail

template <class T>
Result<void> read_into(const Json& j, T& out, const ReadOptions& options) {
    if constexpr (HasCustomRead<T>) {
        auto r = BC_TRY(read_json(Tag<T>{}, j, options));
        out = std::move(r);
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
        out = j.get<bool>();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        return detail::read_integer(j, out);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) {
            return std::unexpected(invalid_type(j, std::is_same_v<T, float> ? "f32" : "f64"));
        }
        out = j.get<T>();
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
        out = j.get_ref<const std::string&>();
        return {};
    } else if constexpr (std::is_same_v<T, Json>) {
        out = j;
        return {};
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type v{};
        BC_TRY(read_into(j, v, options));
        out = std::move(v);
        return {};
    } else if constexpr (IsTristate<T>::value) {
        if (j.is_null()) {
            out = T::null();
            return {};
        }
        std::remove_cvref_t<decltype(out.value())> v{};
        BC_TRY(read_into(j, v, options));
        out = T(std::move(v));
        return {};
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
        const auto& array = j.get_ref<const Json::array_t&>();
        out.clear();
        out.reserve(array.size());
        for (const auto& element : array) {
            typename T::value_type v{};
            BC_TRY(read_into(element, v, options));
            out.push_back(std::move(v));
        }
        return {};
    } else if constexpr (HasEnum<T>) {
        return detail::read_enum(j, out);
    } else if constexpr (HasRecord<T>) {
        return detail::read_record<T>(j, out, options);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

// Reads a value of type T from a parsed JSON value.
template <class T>
Result<T> read(const Json& j, ReadOptions options = {}) {
    T out{};
    BC_TRY(read_into(j, out, options));
    return out;
}

// Reads a value of type T from JSON text in the written key order, refusing
// repeated keys.
template <class T>
Result<T> read_text(std::string_view text) {
    Json j = BC_TRY(parse_keep_duplicates(text));
    return read<T>(j, ReadOptions{KeyOrder::AsWritten});
}

// ---- writing ----------------------------------------------------------------

template <class T>
Json write(const T& value);

namespace detail {

// The key is made in place: moving a temporary key string into the member
// makes GCC 12 report overflows of std::string that cannot happen
// (-Warray-bounds), depending on what it inlines around it.
template <class V>
void add_member(Json::object_t& object, std::string_view key, V&& member) {
    object.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<V>(member)));
}

template <class M>
void write_member(Json::object_t& object, std::string_view key, const void* address, bool omit_absent) {
    const M& member = *static_cast<const M*>(address);
    if constexpr (IsOptional<M>::value) {
        if (!member) {
            if (!omit_absent) add_member(object, key, nullptr);
            return;
        }
        add_member(object, key, write(*member));
    } else if constexpr (IsTristate<M>::value) {
        if (member.is_missing()) return;
        if (member.is_null()) {
            add_member(object, key, nullptr);
            return;
        }
        add_member(object, key, write(member.value()));
    } else {
        add_member(object, key, write(member));
    }
}

struct FieldWriter {
    std::string_view key;
    void (*write)(Json::object_t&, std::string_view, const void*, bool) = nullptr;
    bool omit_absent = false;
    // A text member, which write_from moves.
    bool text = false;
};

template <class T>
struct WriteTable {
    static constexpr auto def = json_record(Tag<T>{});
    static constexpr auto fields = std::apply(
        [](const auto&... f) {
            return std::array<FieldWriter, sizeof...(f)>{
                FieldWriter{f.key, &write_member<typename std::remove_cvref_t<decltype(f)>::Member>, f.omit_absent,
                            std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Member, std::string>}...};
        },
        def.fields);
};

// A record's members as an object in table order.
Json write_fields(const FieldWriter* fields, std::size_t count, const void* const* members);
// As write_fields, moving the text members out.
Json write_fields_moving_text(const FieldWriter* fields, std::size_t count, void* const* members);

}  // namespace detail

template <class T>
Json write(const T& value) {
    if constexpr (HasCustomWrite<T>) {
        return write_json(value);
    } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, Json>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return Json(std::string(value));
    } else if constexpr (IsOptional<T>::value) {
        if (!value) return Json(nullptr);
        return write(*value);
    } else if constexpr (IsVector<T>::value) {
        Json out = Json::array();
        auto& array = out.get_ref<Json::array_t&>();
        array.reserve(value.size());
        for (const auto& element : value) array.push_back(write(element));
        return out;
    } else if constexpr (HasEnum<T>) {
        static constexpr auto def = json_enum(Tag<T>{});
        return Json(std::string(def.to_name(value)));
    } else if constexpr (HasRecord<T>) {
        using Table = detail::WriteTable<T>;
        return detail::write_fields(Table::fields.data(), Table::fields.size(), detail::member_addresses(value).data());
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type");
    }
}

// As write(), from a record that is not needed afterwards: its text members
// move into the JSON instead of being copied (the rest is written as write()
// writes it).
template <class T>
requires HasRecord<T> &&(!HasCustomWrite<T>)Json write_from(T&& value) {
    using Table = detail::WriteTable<T>;
    return detail::write_fields_moving_text(Table::fields.data(), Table::fields.size(),
                                            detail::member_addresses(value).data());
}

// The JSON name of an enumeration value.
template <class E>
requires HasEnum<E>
constexpr std::string_view enum_name(E value) { return json_enum(Tag<E>{}).to_name(value); }

}  // namespace bc::json
