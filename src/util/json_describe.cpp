/*
 * Builds type descriptions and fills the collection of named types they point to. A builtin's
 * helper registers its definition there, then returns a reference carrying identity, name and
 * arguments. The collection appends to one vector and finds entries through two maps of positions,
 * so a stored entry must keep its place. A name clash is recorded in the collection rather than
 * thrown.
 */
#include "util/json_describe.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace bc::json {

TypeDesc TypeDesc::of(Primitive p) {
    TypeDesc d;
    d.kind = Kind::Primitive;
    d.primitive = p;
    return d;
}

TypeDesc TypeDesc::nullable(TypeDesc inner) {
    TypeDesc d;
    d.kind = Kind::Nullable;
    d.items.push_back(std::move(inner));
    return d;
}

TypeDesc TypeDesc::unit() { return TypeDesc{}; }

// Differs from unit() only in this flag, which keeps the two unequal under the defaulted
// comparison.
TypeDesc TypeDesc::empty_tuple() {
    TypeDesc d;
    d.empty_array = true;
    return d;
}

namespace {

template <class Builtin>
TypeDesc builtin_reference(TypeCollection& types, std::string_view name, std::vector<std::string_view> params,
                           std::vector<TypeDesc> args, bool inline_ref) {
    // One entry serves all arguments: List is defined with its parameter T, and the element type
    // travels in the reference. The lambda copies params during this call, so the move into
    // generic_names has to stay below it.
    types.ensure(type_id<Builtin>(), name, typeid(Builtin), [&](TypeCollection&) {
        NamedDefinition def;
        def.kind = NamedDefinition::Kind::Builtin;
        def.generic_params = params;
        return def;
    });
    TypeDesc d;
    d.kind = TypeDesc::Kind::Reference;
    d.named = type_id<Builtin>();
    d.name = name;
    d.generic_names = std::move(params);
    d.items = std::move(args);
    d.inline_ref = inline_ref;
    return d;
}

}  // namespace

TypeDesc string_reference(TypeCollection& types) {
    return builtin_reference<StringType>(types, "String", {}, {}, true);
}

TypeDesc path_reference(TypeCollection& types) { return builtin_reference<PathType>(types, "Path", {}, {}, true); }

TypeDesc list_of(TypeCollection& types, TypeDesc element) {
    return builtin_reference<ListType>(types, "List", {"T"}, {std::move(element)}, true);
}

TypeDesc result_of(TypeCollection& types, TypeDesc ok, TypeDesc error) {
    return builtin_reference<ResultType>(types, "Result", {"T", "E"}, {std::move(ok), std::move(error)}, false);
}

TypeDesc channel_of(TypeCollection& types, TypeDesc element) {
    return builtin_reference<ChannelType>(types, "Channel", {"TSend"}, {std::move(element)}, false);
}

TypeDesc json_value_reference(TypeCollection& types) {
    return builtin_reference<JsonValueType>(types, "JsonValue", {}, {}, false);
}

namespace detail {

std::vector<NamedDefinition::Field> describe_fields(const FieldDescriber* fields, std::size_t count,
                                                    TypeCollection& types) {
    std::vector<NamedDefinition::Field> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Describing a field may register types, so table order also decides their order in the
        // collection.
        out.push_back(
            {fields[i].key, fields[i].describe(types), fields[i].may_be_missing, fields[i].omitted_when_absent});
    }
    return out;
}

}  // namespace detail

NamedDefinition record_of(std::vector<NamedDefinition::Field> fields) {
    NamedDefinition def;
    def.kind = NamedDefinition::Kind::Record;
    def.fields = std::move(fields);
    return def;
}

NamedDefinition alias_of(TypeDesc inner) {
    NamedDefinition def;
    def.kind = NamedDefinition::Kind::Union;
    def.variants.push_back({{}, std::move(inner), {}});
    return def;
}

// The pointer reaches into m_types, so a later add may leave it dangling.
const NamedType* TypeCollection::find(TypeId id) const {
    const auto it = m_by_id.find(id);
    return it == m_by_id.end() ? nullptr : &m_types[it->second];
}

const NamedType* TypeCollection::find_named(std::string_view name) const {
    const auto it = m_by_name.find(name);
    return it == m_by_name.end() ? nullptr : &m_types[it->second];
}

// Finds a type that reaches itself while its definition is still running, before add has stored
// it.
bool TypeCollection::is_open(TypeId id) const { return std::find(m_open.begin(), m_open.end(), id) != m_open.end(); }

void TypeCollection::ensure_unknown(std::string_view name) {
    if (const NamedType* known = find_named(name); known) {
        // A type built here wins over the contract's bare name.
        return;
    }
    // Without an id the entry can be found by name only. Register program types first: one
    // arriving later under this name is a clash in add.
    add(NamedType{nullptr, name, nullptr, NamedDefinition{}});
}

void TypeCollection::add(NamedType type) {
    // Two program types under one name would give one wrong declaration.
    if (const NamedType* other = find_named(type.name)) {
        // Only the first clash is kept. The refused type is not stored, so find on its id still
        // gives null.
        if (!m_failure) {
            m_failure = Failure(fmt::format("two types are named `{}`: {} and {}", type.name, other->program_name(),
                                            type.program_name()));
        }
        return;
    }
    // The size before push_back is the new entry's position: with two types stored, the third gets
    // 2. Names are kept as views, so their text must outlive the collection.
    if (type.id) m_by_id.emplace(type.id, m_types.size());
    m_by_name.emplace(type.name, m_types.size());
    m_types.push_back(std::move(type));
}

std::optional<TypeDesc> describe_by_name(std::span<const NamedEntry> entries, std::string_view name,
                                         TypeCollection& types) {
    for (const NamedEntry& entry : entries) {
        if (entry.name == name) return entry.describe(types);
    }
    return std::nullopt;
}

std::vector<Json> members_of(const std::vector<Json>& written, std::string_view key) {
    std::vector<Json> out;
    for (const Json& one : written) {
        if (!one.is_object()) continue;
        const auto it = one.find(key);
        // Samples {k: 1}, {}, {k: 1}, {k: 2} give 1, 2 for key k, in order of first appearance.
        if (it == one.end() || std::find(out.begin(), out.end(), *it) != out.end()) continue;
        out.push_back(*it);
    }
    return out;
}

std::string NamedType::program_name() const {
    if (program == nullptr) return std::string(name);
    int status = 0;
    // The demangler returns malloc'ed memory, hence free as the deleter; on failure the mangled
    // name serves instead.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(program->name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(program->name());
}

}  // namespace bc::json
