/*
 * Turns search results into JSON text and into TypeScript declarations of the same shapes, and
 * maps JSON names back to enum values. Plain records and enums are declared by walking their
 * json_record and json_enum tables, so a field added to a table reaches the declarations without a
 * change here. DbSearchEntityHit is a variant and has no such table: its tagged shape is built by
 * hand in write_json, describe_json and front_end_declarations, and a new kind of hit must be
 * added to each of them as well as to kind().
 */
#include "plugins/db/types/search/search_output.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "util/json.hpp"

namespace bc::plugins::db::types::search {

// Looks the name up in the enum's own JSON table, so reading and writing share one spelling. The
// match is exact and case sensitive: "leftName" gives LeftName, while "Title" gives nullopt.
std::optional<DbSearchMatchedField> matched_field_from_name(std::string_view name) {
    for (const auto& [value, text] : json_enum(bc::json::Tag<DbSearchMatchedField>{}).values) {
        if (text == name) return value;
    }
    return std::nullopt;
}

std::optional<DbSearchMessenger> messenger_from_name(std::string_view name) {
    for (const auto& [value, text] : json_enum(bc::json::Tag<DbSearchMessenger>{}).values) {
        if (text == name) return value;
    }
    return std::nullopt;
}

// The kind is derived from the alternative held, not stored, so it cannot disagree with the value.
// The visitor has one overload per alternative and no catch-all, which makes a new alternative a
// compile error until it gets its kind.
DbSearchKind DbSearchEntityHit::kind() const {
    struct Visitor {
        DbSearchKind operator()(const CanvasApp&) const { return DbSearchKind::CanvasApp; }
        DbSearchKind operator()(const CanvasSplit&) const { return DbSearchKind::CanvasSplit; }
        DbSearchKind operator()(const CanvasNote&) const { return DbSearchKind::CanvasNote; }
        DbSearchKind operator()(const MessengerChat&) const { return DbSearchKind::MessengerChat; }
    };
    return std::visit(Visitor{}, m_value);
}

// Writes the tag first and then moves the variant's fields in behind it, keeping their order. A
// CanvasNote becomes {"kind":"canvasNote","id":...,"searchText":...} with no nested object.
Json write_json(const DbSearchEntityHit& hit) {
    Json out = Json::object();
    out["kind"] = std::string(bc::json::enum_name(hit.kind()));
    Json fields = std::visit([](const auto& v) { return bc::json::write(v); }, hit.value());
    auto& object = out.get_ref<Json::object_t&>();
    for (auto& [key, value] : fields.get_ref<Json::object_t&>()) {
        // Appending does not look for an existing key, so a variant must not have a field of its
        // own called "kind": the object would then hold that key twice.
        object.emplace_back(key, std::move(value));
    }
    return out;
}

// Describes the shape that write_json produces: a union told apart by "kind", with each variant's
// fields inline. Each kind has to be paired with the same struct as in kind(), since nothing
// checks the pairing at compile time.
bc::json::NamedDefinition describe_json(bc::json::Tag<DbSearchEntityHit>, bc::json::TypeCollection& types) {
    using H = DbSearchEntityHit;
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Tagged;
    def.tag_key = "kind";
    const auto variant = [&](DbSearchKind kind, std::vector<bc::json::NamedDefinition::Field> fields) {
        def.variants.push_back({bc::json::enum_name(kind), std::nullopt, std::move(fields)});
    };
    variant(DbSearchKind::CanvasApp, bc::json::inline_fields<H::CanvasApp>(types));
    variant(DbSearchKind::CanvasSplit, bc::json::inline_fields<H::CanvasSplit>(types));
    variant(DbSearchKind::CanvasNote, bc::json::inline_fields<H::CanvasNote>(types));
    variant(DbSearchKind::MessengerChat, bc::json::inline_fields<H::MessengerChat>(types));
    return def;
}

void append_json(std::string& out, const DbGlobalSearchOutput& output) {
    // Builds the whole JSON tree and its text first and only then appends, so what `out` already
    // holds stays in front.
    out += bc::json::dump(bc::json::write(output));
}

std::string to_json_text(const DbGlobalSearchOutput& output) {
    std::string out;
    append_json(out, output);
    return out;
}

// ---- front-end declarations ---------------------------------------------------

namespace {

template <class T>
struct search_output_decl_is_vector : std::false_type {};
template <class T>
struct search_output_decl_is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct search_output_decl_is_optional : std::false_type {};
template <class T>
struct search_output_decl_is_optional<std::optional<T>> : std::true_type {};

// The declared type of a member; optionals become "T | null".
template <class T>
std::string search_output_decl_type() {
    // The order of the tests matters. bool counts as arithmetic, so it must be caught before the
    // number test. Wrappers recurse into their element type: optional<vector<string>> gives
    // "Array<string> | null".
    if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (search_output_decl_is_optional<T>::value) {
        return search_output_decl_type<typename T::value_type>() + " | null";
    } else if constexpr (search_output_decl_is_vector<T>::value) {
        return "Array<" + search_output_decl_type<typename T::value_type>() + ">";
    } else if constexpr (std::is_same_v<T, DbSearchEntityHit>) {
        // Named directly because this type has no json_record, so the last branch would not
        // compile for it.
        return "DbSearchEntityHit";
    } else if constexpr (bc::json::HasEnum<T>) {
        return std::string(json_enum(bc::json::Tag<T>{}).name);
    } else {
        return std::string(json_record(bc::json::Tag<T>{}).name);
    }
}

// The fields of a record as "key: T" lines; in requests every field but the
// required ones may be left out or null.
template <class T>
std::string search_output_decl_fields(bool optional_keys) {
    std::string out;
    static constexpr auto def = json_record(bc::json::Tag<T>{});
    // The fold over the comma operator runs the lambda once per field from left to right, which
    // keeps the declaration order. Each field ends in "; ", so a closing brace can follow without
    // another space.
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 using M = typename std::remove_cvref_t<decltype(f)>::Member;
                 // Only an optional member gets the question mark, and only when the caller asks
                 // for it. An optional number gives "maxTextLength?: number | null; " in a request
                 // and would give "maxTextLength: number | null; " in an answer.
                 const bool may_miss = optional_keys && search_output_decl_is_optional<M>::value;
                 out += fmt::format("{}{}: {}; ", f.key, may_miss ? "?" : "", search_output_decl_type<M>());
             }()),
             ...);
        },
        def.fields);
    return out;
}

template <class T>
std::string search_output_decl_record(bool optional_keys) {
    return fmt::format("export type {} = {{ {}}};\n", json_record(bc::json::Tag<T>{}).name,
                       search_output_decl_fields<T>(optional_keys));
}

template <class E>
std::string search_output_decl_enum() {
    static constexpr auto def = json_enum(bc::json::Tag<E>{});
    std::string out = fmt::format("export type {} = ", def.name);
    for (std::size_t i = 0; i < def.values.size(); ++i) {
        if (i) out += " | ";
        out += fmt::format("\"{}\"", def.values[i].second);
    }
    return out + ";\n";
}

// One arm of the entity union, with the kind as a string literal so that TypeScript can narrow on
// it. Keys are never optional here, because the JSON writes an absent icon or avatar as null.
template <class V>
std::string search_output_decl_variant(DbSearchKind kind) {
    return fmt::format("{{ kind: \"{}\"; {}}}", bc::json::enum_name(kind), search_output_decl_fields<V>(false));
}

}  // namespace

std::string front_end_declarations() {
    std::string out;
    out += search_output_decl_enum<DbSearchKind>();
    // The three input records pass true, since a request may leave out its optional keys. The
    // output records below pass false.
    out += search_output_decl_record<DbSearchFilters>(true);
    out += search_output_decl_record<DbSearchLimits>(true);
    out += search_output_decl_record<DbGlobalSearchInput>(true);
    out += search_output_decl_enum<DbSearchMatchedField>();
    out += search_output_decl_enum<DbSearchMessenger>();
    out += search_output_decl_record<DbSearchRange>(false);
    out += search_output_decl_record<DbSearchContextSummary>(false);
    out += search_output_decl_record<DbSearchContextHit>(false);
    out += "export type DbSearchEntityHit = " +
           search_output_decl_variant<DbSearchEntityHit::CanvasApp>(DbSearchKind::CanvasApp) + " | " +
           search_output_decl_variant<DbSearchEntityHit::CanvasSplit>(DbSearchKind::CanvasSplit) + " | " +
           search_output_decl_variant<DbSearchEntityHit::CanvasNote>(DbSearchKind::CanvasNote) + " | " +
           search_output_decl_variant<DbSearchEntityHit::MessengerChat>(DbSearchKind::MessengerChat) + ";\n";
    out += search_output_decl_record<DbSearchEntityGroup>(false);
    out += search_output_decl_record<DbGlobalSearchOutput>(false);
    return out;
}

// Runs over the alternatives twice, first with the default fill and then with Fill::Unset, so that
// both a present and an absent icon or avatar occur among the samples.
std::vector<DbSearchEntityHit> json_samples(bc::json::Tag<DbSearchEntityHit>) {
    const auto hit = [](auto v) { return DbSearchEntityHit(std::move(v)); };
    std::vector<DbSearchEntityHit> out = bc::json::each_alternative<DbSearchEntityHit::Storage>(hit);
    for (auto& bare : bc::json::each_alternative<DbSearchEntityHit::Storage>(hit, bc::json::Fill::Unset)) {
        out.push_back(std::move(bare));
    }
    return out;
}

}  // namespace bc::plugins::db::types::search
