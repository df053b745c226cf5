/*
 * Turns a JSON envelope into a typed public mutation, and describes that envelope's shape for the
 * type collection. Reading first resolves the name to a catalogue position, then uses the position
 * to pick the reader for the matching record. The name list, the reader table and the description
 * are all expanded from the same catalogue macro, which keeps their indices aligned. The first
 * failure met is returned, so the order of the checks decides which message the caller sees.
 */
#include "plugins/db/types/mutation/envelope.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace bc::plugins::db::types::mutation {

namespace {

constexpr std::string_view envelope_expected = "adjacently tagged enum ExecuteMutationInput";

using ArgsReader = Result<ExecuteMutationInput> (*)(const Json&, const bc::json::ReadOptions&);

// Instantiated once per catalogue row. All instances share one signature whatever record they
// decode, which lets them sit in a table indexed by position.
template <class Variant, class Args>
Result<ExecuteMutationInput> envelope_read_args(const Json& j, const bc::json::ReadOptions& options) {
    Args args = BC_TRY(bc::json::read<Args>(j, options));
    return ExecuteMutationInput(Variant{std::move(args)});
}

// One reader per catalogue position.
constexpr std::array<ArgsReader, public_mutation_count> envelope_readers = {
#define BC_LIST_READER(Variant, Name, Args) &envelope_read_args<Variant, Args>,
    BC_PUBLIC_MUTATIONS(BC_LIST_READER)
#undef BC_LIST_READER
};

// The offset of the match in the name table is the catalogue position: "llmProvider.connect" gives
// 70. A name that is not found fails with the whole list of accepted names.
Result<std::size_t> envelope_find_name(const std::string& name) {
    const auto* found = std::find(public_mutation_names.begin(), public_mutation_names.end(), name);
    if (found == public_mutation_names.end()) {
        return std::unexpected(
            bc::json::unknown_variant(name, public_mutation_names.data(), public_mutation_names.size()));
    }
    return static_cast<std::size_t>(found - public_mutation_names.begin());
}

// The name as a unit variant: a string, or an object whose one key is the
// name and whose value is null.
Result<std::size_t> envelope_read_name(const Json& j) {
    if (j.is_string()) return envelope_find_name(j.get_ref<const std::string&>());
    if (j.is_object()) {
        const auto& object = j.get_ref<const Json::object_t&>();
        // Checked before front() is used, so an empty object fails here and is never dereferenced.
        if (object.size() != 1) {
            return std::unexpected(bc::json::invalid_value("map", "map with a single key"));
        }
        // The name is resolved before the value is checked, so {"x":1} reports the unknown name,
        // not the value that isn't null.
        const std::size_t position = BC_TRY(envelope_find_name(object.front().first));
        if (!object.front().second.is_null()) {
            return std::unexpected(bc::json::invalid_type(object.front().second, "unit"));
        }
        return position;
    }
    return std::unexpected(bc::json::invalid_type(j, "string or map"));
}

}  // namespace

// Backs the noexcept moves defaulted below: a record with a throwing move fails the build here
// instead of terminating at run time.
static_assert(std::is_nothrow_move_constructible_v<PublicMutation> &&
              std::is_nothrow_move_assignable_v<PublicMutation>);

ExecuteMutationInput::ExecuteMutationInput() = default;
ExecuteMutationInput::ExecuteMutationInput(const ExecuteMutationInput&) = default;
ExecuteMutationInput::ExecuteMutationInput(ExecuteMutationInput&&) noexcept = default;
ExecuteMutationInput& ExecuteMutationInput::operator=(const ExecuteMutationInput&) = default;
ExecuteMutationInput& ExecuteMutationInput::operator=(ExecuteMutationInput&&) noexcept = default;
ExecuteMutationInput::~ExecuteMutationInput() = default;
bool operator==(const ExecuteMutationInput&, const ExecuteMutationInput&) = default;

bc::json::NamedDefinition describe_json(bc::json::Tag<ExecuteMutationInput>, bc::json::TypeCollection& types) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Tagged;
    def.tag_key = "name";
    def.content_key = "args";
    def.variants.reserve(public_mutation_count);
// Describing a record is handed the shared collection, and the pairs are appended in catalogue
// order.
#define BC_DESCRIBE_MUTATION(Variant, Name, Args) def.variants.push_back({Name, bc::json::describe<Args>(types), {}});
    BC_PUBLIC_MUTATIONS(BC_DESCRIBE_MUTATION)
#undef BC_DESCRIBE_MUTATION
    return def;
}

Result<ExecuteMutationInput> read_json(bc::json::Tag<ExecuteMutationInput>, const Json& j,
                                       const bc::json::ReadOptions& options) {
    if (j.is_array()) {
        const auto& array = j.get_ref<const Json::array_t&>();
        if (array.empty()) return std::unexpected(bc::json::invalid_length(0, envelope_expected));
        const std::size_t position = BC_TRY(envelope_read_name(array[0]));
        // The name is read before the length is checked: ["x"] reports an unknown variant, while
        // ["appState.setActive"] reports a length of 1.
        if (array.size() < 2) return std::unexpected(bc::json::invalid_length(1, envelope_expected));
        ExecuteMutationInput input = BC_TRY(envelope_readers[position](array[1], options));
        // Surplus elements are rejected only after the record has decoded, so a bad record is
        // reported ahead of a wrong length.
        if (array.size() > 2) {
            return std::unexpected(bc::json::invalid_length(array.size(), "fewer elements in array"));
        }
        return input;
    }
    if (!j.is_object()) return std::unexpected(bc::json::invalid_type(j, envelope_expected));

    // A parsed request is visited in byte order of its keys, so "args" comes
    // before "name" and is held undecoded until the name is known; JSON text
    // is visited as written.
    const auto& object = j.get_ref<const Json::object_t&>();
    // Pointers into j, so reordering the visit neither copies the values nor changes the caller's
    // document.
    std::vector<const Json::object_t::value_type*> entries;
    entries.reserve(object.size());
    for (const auto& entry : object) entries.push_back(&entry);
    if (options.order == bc::json::KeyOrder::Sorted) {
        // The sort is stable, so entries with equal keys keep their written order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
    }

    std::optional<std::size_t> position;
    // Points into j, which outlives the loop. It is set only when "args" is met before "name".
    const Json* held_args = nullptr;
    std::optional<ExecuteMutationInput> input;
    for (const auto* entry : entries) {
        const std::string& key = entry->first;
        if (key == "name") {
            if (position) return std::unexpected(bc::json::duplicate_field("name"));
            position = BC_TRY(envelope_read_name(entry->second));
            // With sorted keys, {"name":"appState.setActive","args":{"id":"c"}} arrives here with
            // the args already held; the name gives position 0, and reader 0 decodes them now.
            if (held_args) input = BC_TRY(envelope_readers[*position](*held_args, options));
        } else if (key == "args") {
            // Earlier args left a trace in one of two places: held_args if they came before the
            // name, input if they came after it.
            if (held_args || input) return std::unexpected(bc::json::duplicate_field("args"));
            if (position) {
                input = BC_TRY(envelope_readers[*position](entry->second, options));
            } else {
                held_args = &entry->second;
            }
        } else {
            return std::unexpected(
                bc::json::invalid_value("string " + bc::util::text::debug_quoted(key), "\"name\" or \"args\""));
        }
    }
    // Tested first, so an empty object reports the missing name. Args that were held but never
    // decoded end here as well.
    if (!position) return std::unexpected(bc::json::missing_field("name"));
    // The name is known at this point, so an empty input means that no "args" key was met.
    if (!input) return std::unexpected(bc::json::missing_field("args"));
    // *input is an lvalue, so without the move the decoded record would be copied into the result.
    return std::move(*input);
}

}  // namespace bc::plugins::db::types::mutation
