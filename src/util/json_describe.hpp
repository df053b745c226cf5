#pragma once

// Descriptions of the JSON forms of types, for the front end's typed
// declarations, made from the same field tables that read and write them
// (json_record.hpp), so that a key renamed in a table is renamed in the
// declarations too.
//
// A description is a primitive, a nullable, a tuple (unit is the empty one)
// or a reference to a named type. Named types live in a TypeCollection: each
// is registered once, by type identity, in first-use order, the types its
// definition reaches first. A record or enumeration describes itself from its
// table; a type with JSON of its own provides, beside its reader and writer,
//
//   bc::json::NamedDefinition describe_json(bc::json::Tag<T>, bc::json::TypeCollection&);
//
// and its name through `json_type_name(Tag<T>)`. A type with a reader or
// writer of its own but no description does not compile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/json_sample.hpp"

namespace bc::json {

enum class Primitive : std::uint8_t { Bool, I32, U32, U64, Usize, U8, String, I8, I16, U16, I64, F64 };

class TypeCollection;

// A type's identity: one address per program type.
using TypeId = const void*;
template <class T>
TypeId type_id() {
    static const char id = 0;
    return &id;
}

struct TypeDesc {
    enum class Kind : std::uint8_t { Primitive, Nullable, Tuple, Reference };

    Kind kind = Kind::Tuple;
    Primitive primitive = Primitive::Bool;
    // Nullable: the one inner description; tuple: the elements; reference:
    // the generic arguments, in parameter order.
    std::vector<TypeDesc> items;
    // Reference: the generic parameters' names, one per argument.
    std::vector<std::string_view> generic_names;
    // Reference: the named type pointed to.
    TypeId named = nullptr;
    std::string_view name;
    bool inline_ref = false;
    // Tuple without elements: written as an empty JSON array, not as the
    // unit's null.
    bool empty_array = false;

    // Out of line, as the helpers below: an inline body here would make every
    // unit that includes this header instantiate what it uses.
    static TypeDesc of(Primitive p);
    static TypeDesc nullable(TypeDesc inner);
    static TypeDesc unit();
    static TypeDesc empty_tuple();

    friend bool operator==(const TypeDesc&, const TypeDesc&) = default;
};

// The definition of a named type.
struct NamedDefinition {
    enum class Kind : std::uint8_t {
        // A type the declarations know by itself: string, path, list, result,
        // channel, a JSON value.
        Builtin,
        Record,
        Enumeration,
        // Objects {tag: name, content: value} (a value-less variant has no
        // content member, one with fields but no content an inline object);
        // with no content key, {tag: name, members...}.
        Tagged,
        // Any one of the variants' descriptions.
        Union,
        // Named in the contract but not built here: anything goes.
        Unknown,
    };
    struct Field {
        std::string_view key;
        TypeDesc type;
        // The reader lets the key be missing.
        bool may_be_missing = false;
        // The writer leaves the key out when there is no value.
        bool omitted_when_absent = false;
        friend bool operator==(const Field&, const Field&) = default;
    };
    struct Variant {
        std::string_view name;
        std::optional<TypeDesc> content;
        // With no content key: the variant's members beside the tag.
        std::vector<Field> fields;
        friend bool operator==(const Variant&, const Variant&) = default;
    };

    Kind kind = Kind::Unknown;
    std::vector<Field> fields;                     // Record
    std::vector<std::string_view> names;           // Enumeration
    std::string_view tag_key, content_key;         // Tagged
    std::vector<Variant> variants;                 // Tagged; Union (content only)
    std::vector<std::string_view> generic_params;  // Builtin

    friend bool operator==(const NamedDefinition&, const NamedDefinition&) = default;
};

struct NamedType;

// What a named type's writer writes for its samples (tests hold them against
// the declarations); it may draw on the samples of the types it holds.
using SampleMaker = std::vector<Json> (*)(const TypeCollection&, const NamedType&);

struct NamedType {
    TypeId id = nullptr;
    std::string_view name;
    // The program type, for failure texts (none for a type not built here).
    const std::type_info* program = nullptr;
    NamedDefinition definition;
    // None for the builtin types, a type not built here, and a type with JSON
    // of its own that gives no samples.
    SampleMaker samples = nullptr;

    // The program type's own name (the declared name without one).
    std::string program_name() const;
};

class TypeCollection {
public:
    TypeCollection() = default;

    const std::vector<NamedType>& types() const { return m_types; }
    const NamedType* find(TypeId id) const;
    const NamedType* find_named(std::string_view name) const;

    // The first clash of two program types under one name, if any.
    const std::optional<Failure>& failure() const { return m_failure; }

    // Registers a named type unless it is known (or being defined, for a
    // type that reaches itself); `define` is called at most once and may
    // register further types, which then come first.
    template <class Define>
    void ensure(TypeId id, std::string_view name, const std::type_info& program, Define&& define,
                SampleMaker samples = nullptr) {
        if (find(id) || is_open(id)) return;
        m_open.push_back(id);
        NamedDefinition def = define(*this);
        m_open.pop_back();
        add(NamedType{id, name, &program, std::move(def), samples});
    }

    // A named type with no program type (a type the contract names that is
    // not built here): registered as unknown under its name.
    void ensure_unknown(std::string_view name);

private:
    bool is_open(TypeId id) const;
    void add(NamedType type);
    std::vector<NamedType> m_types;
    // Positions in m_types by identity and by name: the export looks types up
    // for every field it describes.
    std::unordered_map<TypeId, std::size_t> m_by_id;
    std::unordered_map<std::string_view, std::size_t> m_by_name;
    std::vector<TypeId> m_open;
    std::optional<Failure> m_failure;
};

// The builtin named types, registered on first use like the others.
struct StringType {};
struct PathType {};
struct ListType {};
struct ResultType {};
struct ChannelType {};
struct JsonValueType {};

// References to the builtin named types (registered on first use).
TypeDesc string_reference(TypeCollection& types);
TypeDesc path_reference(TypeCollection& types);
TypeDesc list_of(TypeCollection& types, TypeDesc element);
TypeDesc result_of(TypeCollection& types, TypeDesc ok, TypeDesc error);
TypeDesc channel_of(TypeCollection& types, TypeDesc element);
TypeDesc json_value_reference(TypeCollection& types);

template <class T>
concept HasDescription = requires(TypeCollection& c) {
    { describe_json(Tag<T>{}, c) } -> std::convertible_to<NamedDefinition>;
    { json_type_name(Tag<T>{}) } -> std::convertible_to<std::string_view>;
};
// A wrapper that is not a named type of its own, written as the description
// it gives where it stands:
//   bc::json::TypeDesc describe_json_inline(bc::json::Tag<T>, bc::json::TypeCollection&);
template <class T>
concept HasInlineDescription = requires(TypeCollection& c) {
    { describe_json_inline(Tag<T>{}, c) } -> std::convertible_to<TypeDesc>;
};

template <class T>
TypeDesc describe(TypeCollection& types);

namespace detail {

template <class T>
std::vector<Json> samples_for(const TypeCollection&, const NamedType&) {
    return samples_of<T>();
}

template <class T>
TypeDesc named_reference(std::string_view name) {
    TypeDesc d;
    d.kind = TypeDesc::Kind::Reference;
    d.named = type_id<T>();
    d.name = name;
    return d;
}

template <class T>
struct TristateValue;
template <class T>
struct TristateValue<Tristate<T>> {
    using type = T;
};

// A member's description, compiled once per member type and shared by every
// record that has one.
template <class M>
TypeDesc describe_member(TypeCollection& types) {
    if constexpr (IsTristate<M>::value) {
        return TypeDesc::nullable(describe<typename TristateValue<M>::type>(types));
    } else {
        return describe<M>(types);
    }
}

struct FieldDescriber {
    std::string_view key;
    TypeDesc (*describe)(TypeCollection&) = nullptr;
    bool may_be_missing = false;
    bool omitted_when_absent = false;
};

template <class T>
struct DescribeTable {
    static constexpr auto def = json_record(Tag<T>{});
    static constexpr auto fields = std::apply(
        [](const auto&... f) {
            // A patch field that is missing is left out, as an absent
            // omittable one.
            return std::array<FieldDescriber, sizeof...(f)>{FieldDescriber{
                f.key, &describe_member<typename std::remove_cvref_t<decltype(f)>::Member>, may_be_missing(f),
                f.omit_absent || IsTristate<typename std::remove_cvref_t<decltype(f)>::Member>::value}...};
        },
        def.fields);
};

// The fields of a table in its order, each member's type described (and
// registered) in turn.
std::vector<NamedDefinition::Field> describe_fields(const FieldDescriber* fields, std::size_t count,
                                                    TypeCollection& types);

}  // namespace detail

// The fields of record T, described where it stands (nothing registered for
// T itself), for types that write a record inline.
template <class T>
std::vector<NamedDefinition::Field> inline_fields(TypeCollection& types) {
    using Table = detail::DescribeTable<T>;
    return detail::describe_fields(Table::fields.data(), Table::fields.size(), types);
}

// The name in T's field table or enumeration list.
template <class T>
constexpr std::string_view table_name() {
    if constexpr (HasRecord<T>) {
        return json_record(Tag<T>{}).name;
    } else {
        return json_enum(Tag<T>{}).name;
    }
}

// The definition T's field table or enumeration list gives, for a type that
// reads with rules of its own but has the table's form.
template <class T>
NamedDefinition table_definition(TypeCollection& types) {
    NamedDefinition out;
    if constexpr (HasRecord<T>) {
        using Table = detail::DescribeTable<T>;
        out.kind = NamedDefinition::Kind::Record;
        out.fields = detail::describe_fields(Table::fields.data(), Table::fields.size(), types);
    } else {
        static constexpr auto def = json_enum(Tag<T>{});
        out.kind = NamedDefinition::Kind::Enumeration;
        for (const auto& [value, name] : def.values) out.names.push_back(name);
    }
    return out;
}

template <class T>
TypeDesc describe(TypeCollection& types) {
    if constexpr (HasInlineDescription<T>) {
        return describe_json_inline(Tag<T>{}, types);
    } else if constexpr (std::is_same_v<T, bool>) {
        return TypeDesc::of(Primitive::Bool);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return TypeDesc::of(Primitive::I32);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return TypeDesc::of(Primitive::U32);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return TypeDesc::of(Primitive::U64);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return TypeDesc::of(Primitive::U8);
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
        return TypeDesc::of(Primitive::I8);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return TypeDesc::of(Primitive::I16);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return TypeDesc::of(Primitive::U16);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return TypeDesc::of(Primitive::I64);
    } else if constexpr (std::is_floating_point_v<T>) {
        return TypeDesc::of(Primitive::F64);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return string_reference(types);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return path_reference(types);
    } else if constexpr (std::is_same_v<T, Json>) {
        return json_value_reference(types);
    } else if constexpr (IsOptional<T>::value) {
        return TypeDesc::nullable(describe<typename T::value_type>(types));
    } else if constexpr (IsVector<T>::value) {
        TypeDesc element = describe<typename T::value_type>(types);
        return list_of(types, std::move(element));
    } else if constexpr (HasDescription<T>) {
        const std::string_view name = json_type_name(Tag<T>{});
        SampleMaker samples = nullptr;
        // A type that is only read has no writer to sample.
        if constexpr (HasSamples<T> || HasRecord<T> || HasEnum<T> ||
                      (HasCustomWrite<T> && std::is_default_constructible_v<T>)) {
            samples = &detail::samples_for<T>;
        }
        types.ensure(
            type_id<T>(), name, typeid(T),
            [](TypeCollection& c) -> NamedDefinition { return describe_json(Tag<T>{}, c); }, samples);
        return detail::named_reference<T>(name);
    } else if constexpr (HasCustomRead<T> || HasCustomWrite<T>) {
        static_assert(sizeof(T) == 0, "a type with JSON of its own needs describe_json beside its reader and writer");
        return {};
    } else if constexpr (HasRecord<T> || HasEnum<T>) {
        constexpr std::string_view name = table_name<T>();
        types.ensure(
            type_id<T>(), name, typeid(T), [](TypeCollection& c) { return table_definition<T>(c); },
            &detail::samples_for<T>);
        return detail::named_reference<T>(name);
    } else {
        static_assert(sizeof(T) == 0, "no JSON description for this type");
    }
}

// The name a type is declared under: its table's name, or the name beside its
// own reader and writer.
template <class T>
constexpr std::string_view type_name() {
    if constexpr (HasDescription<T>) {
        return json_type_name(Tag<T>{});
    } else if constexpr (HasRecord<T>) {
        return json_record(Tag<T>{}).name;
    } else if constexpr (HasEnum<T>) {
        return json_enum(Tag<T>{}).name;
    } else {
        static_assert(sizeof(T) == 0, "no JSON description for this type");
    }
}

// An owner's public type, found by its declared name.
struct NamedEntry {
    std::string_view name;
    TypeDesc (*describe)(TypeCollection&);
};

template <class T>
constexpr NamedEntry named_entry() {
    return NamedEntry{type_name<T>(), &describe<T>};
}

// The description of the entry named `name` (registering what it reaches), or
// nullopt when none of `entries` has that name.
std::optional<TypeDesc> describe_by_name(std::span<const NamedEntry> entries, std::string_view name,
                                         TypeCollection& types);

// For descriptions written beside a reader and writer of their own: a named
// type for program type T under `name`, defined by `define` once.
// `samples` gives what the writer writes for it.
template <class T, class Define>
TypeDesc named(TypeCollection& types, std::string_view name, Define&& define, SampleMaker samples = nullptr) {
    types.ensure(type_id<T>(), name, typeid(T), std::forward<Define>(define), samples);
    return detail::named_reference<T>(name);
}

// The member `key` of each written sample that has it, repeats dropped: the
// samples of a named type that its enclosing type's writer writes inline.
std::vector<Json> members_of(const std::vector<Json>& written, std::string_view key);

// An enumeration's definition from its names in order.
template <class Names>
NamedDefinition enumeration_of(const Names& names) {
    NamedDefinition def;
    def.kind = NamedDefinition::Kind::Enumeration;
    for (const auto& n : names) def.names.push_back(std::string_view(n));
    return def;
}

// A record's field of member type M, described as a table field would be.
template <class M>
NamedDefinition::Field field_of(std::string_view key, TypeCollection& types, bool may_be_missing = false,
                                bool omitted_when_absent = false) {
    return NamedDefinition::Field{key, describe<M>(types), may_be_missing, omitted_when_absent};
}

NamedDefinition record_of(std::vector<NamedDefinition::Field> fields);

// A named type whose JSON is exactly that of `inner` (TypeDesc::unit() for
// one that is always null).
NamedDefinition alias_of(TypeDesc inner);

}  // namespace bc::json
