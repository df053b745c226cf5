/*
 * Converts the clipboard document between text and records, with a hand-written reader, writer and
 * description for the entity, whose tag sits among the note's own keys. Reading takes the tag out
 * and passes the other members to the note's reader; writing puts the tag in front of the note's
 * members. One list of kind names serves all three, so they agree on the spelling.
 */
#include "plugins/db/types/clipboard/clipboard.hpp"

#include <array>

#include "util/json_reader.hpp"

namespace bc::plugins::db::types::clipboard {

namespace {

// The reader compares with element 0 alone; a name added here would enter the error text but still
// be refused.
constexpr std::array<std::string_view, 1> clipboard_entity_kinds = {"note"};

}  // namespace

Result<CanvasClipboardEntity> read_json(bc::json::Tag<CanvasClipboardEntity>, const Json& j,
                                        const bc::json::ReadOptions& options) {
    if (!j.is_object()) return std::unexpected(json::invalid_type(j, "internally tagged enum CanvasClipboardEntity"));
    const auto& object = j.get_ref<const Json::object_t&>();
    // The tag may stand anywhere; the other members are the note's own, so a
    // second "kind" is refused by the note's reader as an unknown key.
    const Json* tag = nullptr;
    Json rest = Json::object();
    auto& members = rest.get_ref<Json::object_t&>();
    members.reserve(object.size());
    for (const auto& [key, value] : object) {
        if (key == "kind" && tag == nullptr) {
            tag = &value;
            continue;
        }
        // A second tag ends the read here, before the value of either one is checked.
        if (key == "kind") return std::unexpected(json::duplicate_field("kind"));
        // Appends without looking for the key, so a repeated one, such as two "scale" members,
        // survives into rest and is refused by the note's reader.
        members.emplace_back(key, value);
    }
    if (tag == nullptr) return std::unexpected(json::missing_field("kind"));
    if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
    const auto& name = tag->get_ref<const std::string&>();
    if (name != clipboard_entity_kinds[0]) {
        return std::unexpected(
            json::unknown_variant(name, clipboard_entity_kinds.data(), clipboard_entity_kinds.size()));
    }
    CanvasClipboardEntity entity;
    BC_TRY(json::read_into(rest, entity.note, options));
    return entity;
}

bc::json::NamedDefinition describe_json(bc::json::Tag<CanvasClipboardEntity>, bc::json::TypeCollection& types) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Tagged;
    def.tag_key = "kind";
    def.variants.push_back(
        {clipboard_entity_kinds[0], std::nullopt, bc::json::inline_fields<CanvasClipboardNote>(types)});
    return def;
}

Json write_json(const CanvasClipboardEntity& entity) {
    Json note = json::write(entity.note);
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(6);
    object.emplace_back("kind", clipboard_entity_kinds[0]);
    for (auto& [key, value] : note.get_ref<Json::object_t&>()) object.emplace_back(key, std::move(value));
    return out;
}

Result<CanvasClipboardContent> read_clipboard_content(std::string_view text) {
    return json::read_text<CanvasClipboardContent>(text);
}

Result<std::string> write_clipboard_content(const CanvasClipboardContent& content) {
    // Turns an exception from the serialiser into a failed result, so callers have one way to
    // handle errors.
    try {
        return json::write(content).dump();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace bc::plugins::db::types::clipboard
