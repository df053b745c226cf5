/*
 * Turns search steps into their tagged JSON form and describes that form. The tag words, the
 * description and the samples all follow the order of SearchEventData::Variant, which is what ties
 * a step's type to its word. SearchProgressEvent adds nothing of its own: its writer, description
 * and samples are all derived from those of the step it holds.
 */
#include "types/search.hpp"

#include <iterator>
#include <type_traits>
#include <utility>

namespace bc::types::search {

namespace {

// The tag values, by variant; lower-case words, never the variant names.
constexpr std::string_view search_tag_names[] = {"started",  "filename",  "dirname", "content",
                                                 "finished", "cancelled", "error"};
// Checks the number of words only. Since a word is found by the variant's index, reordering
// Variant means reordering the table as well.
static_assert(std::size(search_tag_names) == std::variant_size_v<SearchEventData::Variant>);

}  // namespace

const std::string& SearchEventData::root_path() const {
    // The explicit return type matters: a deduced one would be a std::string copy, and the
    // returned reference would dangle. As written it refers into m_value and is valid only while
    // this object keeps its value.
    return std::visit([](const auto& v) -> const std::string& { return v.root_path; }, m_value);
}

const std::string& SearchEventData::query() const {
    return std::visit([](const auto& v) -> const std::string& { return v.query; }, m_value);
}

// For example, Content is alternative 3, and entry 3 of the table is "content".
std::string_view SearchEventData::type() const { return search_tag_names[m_value.index()]; }

bc::Json write_json(const SearchEventData& data) {
    bc::Json out = bc::Json::object();
    out["type"] = std::string(data.type());
    // The visit selects the record of the alternative held, so "data" carries that step's fields
    // alone.
    out["data"] = std::visit([](const auto& v) { return bc::json::write(v); }, data.value());
    return out;
}

namespace {

// The comma fold runs from left to right, so the variants are described in index order and each
// word is paired with the alternative at the same index.
template <std::size_t... I>
void describe_steps(bc::json::NamedDefinition& def, bc::json::TypeCollection& types, std::index_sequence<I...>) {
    (def.variants.push_back({search_tag_names[I], std::nullopt,
                             bc::json::inline_fields<std::variant_alternative_t<I, SearchEventData::Variant>>(types)}),
     ...);
}

}  // namespace

bc::json::NamedDefinition describe_json(bc::json::Tag<SearchProgressEvent>, bc::json::TypeCollection& types) {
    // Exactly the step's own form.
    return bc::json::alias_of(bc::json::describe<SearchEventData>(types));
}

bc::json::NamedDefinition describe_json(bc::json::Tag<SearchEventData>, bc::json::TypeCollection& types) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Tagged;
    def.tag_key = "type";
    def.content_key = "data";
    // The indices run from 0 to 6, one for each of the seven alternatives; a new one is picked up
    // here without a change.
    describe_steps(def, types, std::make_index_sequence<std::variant_size_v<SearchEventData::Variant>>{});
    return def;
}

bc::Json write_json(const SearchProgressEvent& event) { return write_json(event.data); }

std::vector<SearchEventData> json_samples(bc::json::Tag<SearchEventData>) {
    std::vector<SearchEventData> out;
    // Takes the step as a type_identity, which passes the type without needing a Step object.
    // Seven steps with two samples each give 14 entries, in variant order.
    const auto both = [&]<class Step>(std::type_identity<Step>) {
        out.emplace_back(bc::json::sample<Step>(bc::json::Fill::Set));
        out.emplace_back(bc::json::sample<Step>(bc::json::Fill::Unset));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (both(std::type_identity<std::variant_alternative_t<I, SearchEventData::Variant>>{}), ...);
    }
    (std::make_index_sequence<std::variant_size_v<SearchEventData::Variant>>{});
    return out;
}

std::vector<SearchProgressEvent> json_samples(bc::json::Tag<SearchProgressEvent>) {
    std::vector<SearchProgressEvent> out;
    // The loop keeps the returned vector alive until it ends, so its elements can be moved out
    // instead of copied.
    for (SearchEventData& data : json_samples(bc::json::Tag<SearchEventData>{})) out.push_back({std::move(data)});
    return out;
}

}  // namespace bc::types::search
