/*
 * Turns the engine's extension data into plain records, writes those records as JSON and reads
 * menu text back into items. Enum values index the name tables at the top, which the writers, the
 * samples and the type descriptions share. Raw engine codes pass through functions such as
 * page_kind_of, which give an unforeseen code a fallback. read_menu drives a streaming parser into
 * MenuReader, which checks the events as they come and keeps the first fault. snapshot_ext fills a
 * record from the engine's getters and may also add the icon to the application's asset scope.
 */
#include "plugins/browser/extensions/types.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/shell/app.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::extensions::types {
namespace {

namespace fs = std::filesystem;

// The enum value is the index, so the order of a table must follow the order of its enum. A value
// past the end gives an empty view, and so does a negative one, which the cast turns into a huge
// index.
template <class E, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
    const auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : std::string_view();
}

// Entry 0 is the fallback of page_kind_of, and the other eight are the codes 1 to 8 it accepts. A
// new kind needs a name here and a wider range there.
constexpr std::array<std::string_view, 9> page_kind_names{"unknown",        "actionPopup",       "options",
                                                          "overrideNewtab", "overrideBookmarks", "overrideHistory",
                                                          "webAccessible",  "devtools",          "sidePanel"};
constexpr std::array<std::string_view, 6> reason_names{"userAction",          "blockedByPolicy",   "corrupted",
                                                       "permissionsIncrease", "externalExtension", "other"};
constexpr std::array<std::string_view, 6> reason_log_names{"UserAction",          "BlockedByPolicy",   "Corrupted",
                                                           "PermissionsIncrease", "ExternalExtension", "Other"};
constexpr std::array<std::string_view, 3> action_names{"none", "popup", "clicked"};
constexpr std::array<std::string_view, 5> status_names{"success", "unknownId", "blockedByPolicy", "noRegistry",
                                                       "internalError"};
constexpr std::array<std::string_view, 4> menu_type_names{"normal", "checkbox", "radio", "separator"};
constexpr std::array<std::string_view, 5> load_error_names{"unknown", "invalidManifest", "fileNotFound",
                                                           "installBlockedByPolicy", "installError"};

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Makes an empty text absent, which optional_text then writes as null. Text that ustr refused
// arrives here empty and ends as null too.
std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// ---- the menu reader

// The fields of a menu item, with their bit in the "seen" mask.
enum class Field : std::uint8_t { id, title, type, enabled, visible, checked, radio_group, children, unknown };
// In the order of Field: the index is both the enum value and the bit number in Frame::seen.
// Field::unknown, 8, lies just past the end and has no key.
constexpr std::array<std::string_view, 8> field_keys{"id",      "title",   "type",       "enabled",
                                                     "visible", "checked", "radioGroup", "children"};
// Bits 0 to 5, id to checked, must all be set when an item ends. radioGroup (bit 6) and children
// (bit 7) may be left out.
constexpr unsigned required_fields = 0b111111;

Field field_of(std::string_view key) {
    for (std::size_t i = 0; i < field_keys.size(); ++i) {
        if (field_keys[i] == key) return static_cast<Field>(i);
    }
    return Field::unknown;
}

// An input iterator over the text that tells the reader how far the parser
// has read, so that the reader's own faults carry a line and column.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The counter belongs to the reader and is shared by copies of the iterator, so the count goes
    // on when the library copies or moves it.
    CountingIterator(const char* at, std::size_t* read) : m_at(at), m_read(read) {}
    reference operator*() const { return *m_at; }
    CountingIterator& operator++() {
        ++m_at;
        ++*m_read;
        return *this;
    }
    CountingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.m_at == b.m_at; }

private:
    const char* m_at;
    std::size_t* m_read;
};

// Builds the menu from parser events on a stack of frames that alternate: a list frame for an
// array of items, an item frame for an object in it, a list frame again for its children. Value
// handlers let skipped values pass first, then check the value against the open frame and the last
// key. Returning false stops the parser. For [{"id":"a","children":[]}] the stack grows to list,
// item, list and shrinks again; when the object ends, the item fails for its missing title.
class MenuReader final : public nlohmann::json_sax<Json> {
public:
    explicit MenuReader(std::string_view text) : m_text(text) {}

    std::size_t* read_counter() { return &m_read; }
    const std::string& error() const { return m_error; }
    std::vector<ExtensionMenuItem>& result() { return m_result; }

    bool null() override {
        if (skip_scalar()) return true;
        auto* item = value_slot();
        if (!item) return false;
        if (m_field == Field::radio_group) return set_seen(), item->radio_group.reset(), true;
        return wrong_type("null");
    }
    bool boolean(bool value) override {
        if (skip_scalar()) return true;
        auto* item = value_slot();
        if (!item) return false;
        switch (m_field) {
            case Field::enabled: item->enabled = value; break;
            case Field::visible: item->visible = value; break;
            case Field::checked: item->checked = value; break;
            default: return wrong_type("a boolean");
        }
        return set_seen(), true;
    }
    // The library sends negative integers here and the others to number_unsigned, so both have to
    // check the signed 32-bit range. The result is passed on rather than acted on, because a
    // number under an unknown key must pass whatever its size.
    bool number_integer(number_integer_t value) override {
        return integer(value >= std::numeric_limits<std::int32_t>::min() &&
                           value <= std::numeric_limits<std::int32_t>::max(),
                       value);
    }
    // 2147483647 is in range and kept; 2147483648 is not and goes on as 0, a filler that integer
    // never stores.
    bool number_unsigned(number_unsigned_t value) override {
        const bool in_range = value <= 0x7fffffffu;
        return integer(in_range, in_range ? static_cast<std::int64_t>(value) : 0);
    }
    // Integers too large for 64 bits also arrive here, since the library falls back to floating
    // point for them.
    bool number_float(number_float_t, const string_t&) override {
        if (skip_scalar()) return true;
        if (!value_slot()) return false;
        return wrong_type("a floating-point number");
    }
    bool string(string_t& value) override {
        if (skip_scalar()) return true;
        auto* item = value_slot();
        if (!item) return false;
        switch (m_field) {
            case Field::id: item->id = std::move(value); break;
            case Field::title: item->title = std::move(value); break;
            // The position in menu_type_names is the enum value: "radio" is found at index 2 and
            // becomes the value 2. The comparison is exact, so "Radio" is unknown and ends the
            // reading.
            case Field::type: {
                bool known = false;
                for (std::size_t i = 0; i < menu_type_names.size(); ++i) {
                    if (menu_type_names[i] == value) {
                        item->item_type = static_cast<ExtensionMenuItemType>(i);
                        known = true;
                    }
                }
                if (!known) {
                    return fault(
                        fmt::format("unknown variant {} of \"type\", expected one of \"normal\", "
                                    "\"checkbox\", \"radio\", \"separator\"",
                                    util::text::debug_quoted(value)));
                }
                break;
            }
            default: return wrong_type("a string");
        }
        return set_seen(), true;
    }
    bool binary(binary_t&) override { return fault("binary value"); }

    bool start_object(std::size_t) override {
        // Counted before the skip test, so containers under unknown keys use up depth as well, and
        // end_object can take one off in either case.
        if (!enter()) return false;
        if (m_skip > 0 || m_skip_next) return start_skip();
        if (m_frames.empty()) return fault("expected an array of menu items, found an object");
        if (m_frames.back().is_item) return wrong_type("an object");
        m_frames.push_back(make_frame(true));
        return true;
    }
    bool key(string_t& key) override {
        if (m_skip > 0) return true;
        auto& frame = m_frames.back();
        // Unknown keys are remembered too, so a repeat of one is refused like a repeat of a known
        // key. Keys inside a skipped value are not checked.
        if (!frame.keys.insert(key).second)
            return fault(fmt::format("duplicate field {}", util::text::debug_quoted(key)));
        m_field = field_of(key);
        // The value that follows uses up the flag: a scalar clears it and is dropped, an array or
        // object starts a skip.
        m_skip_next = m_field == Field::unknown;
        return true;
    }
    bool end_object() override {
        --m_depth;
        if (m_skip > 0) return end_skip();
        auto& frame = m_frames.back();
        // The first missing field in Field order is named. With only id, title and type seen, the
        // mask is 0b000111 and the fault names "enabled".
        if ((frame.seen & required_fields) != required_fields) {
            for (std::size_t i = 0; i < 6; ++i) {
                if (!(frame.seen & (1u << i))) return fault(fmt::format("missing field \"{}\"", field_keys[i]));
            }
        }
        // Moved out before pop_back, which destroys the frame and leaves the reference dangling.
        // The frame below is a list, as start_object adds an item only on top of one.
        ExtensionMenuItem item = std::move(frame.item);
        m_frames.pop_back();
        m_frames.back().items.push_back(std::move(item));
        return true;
    }
    bool start_array(std::size_t) override {
        if (!enter()) return false;
        if (m_skip > 0 || m_skip_next) return start_skip();
        if (m_frames.empty()) {
            m_frames.push_back(make_frame(false));
            return true;
        }
        if (!m_frames.back().is_item) return fault("expected a menu item object, found an array");
        if (m_field != Field::children) return wrong_type("an array");
        // Marked before the new frame goes on top: set_seen works on the top frame, and the keys
        // of nested items will overwrite m_field.
        set_seen();
        m_frames.push_back(make_frame(false));
        return true;
    }
    bool end_array() override {
        --m_depth;
        if (m_skip > 0) return end_skip();
        auto items = std::move(m_frames.back().items);
        m_frames.pop_back();
        if (m_frames.empty()) {
            m_result = std::move(items);
        } else {
            m_frames.back().item.children = std::move(items);
        }
        return true;
    }
    // The parser calls this for its own syntax errors, which include text after the menu.
    // Returning false ends the parse without an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (m_error.empty()) m_error = ex.what();
        return false;
    }

private:
    struct Frame {
        bool is_item = false;
        ExtensionMenuItem item;
        std::vector<ExtensionMenuItem> items;
        unsigned seen = 0;
        std::set<std::string, std::less<>> keys;
    };

    static Frame make_frame(bool is_item) {
        Frame frame;
        frame.is_item = is_item;
        return frame;
    }
    bool enter() {
        // A depth equal to the limit is still allowed. Each menu level costs two, its list and its
        // item, so an item of the first submenu sits at depth 4. The limit also bounds the
        // recursion of write_json over what was read.
        if (++m_depth > max_menu_depth) {
            return fault(fmt::format("nested deeper than {} arrays and objects", max_menu_depth));
        }
        return true;
    }
    // m_skip counts the open containers of a skipped value. For an unknown key with the value
    // {"y":[1]} it is 1 at the object, 2 at the array and 0 again when the object ends, where
    // normal reading resumes.
    bool start_skip() {
        m_skip_next = false;
        ++m_skip;
        return true;
    }
    bool end_skip() {
        --m_skip;
        return true;
    }
    // A scalar that is the value of an unknown key, or inside one.
    bool skip_scalar() {
        if (m_skip > 0) return true;
        if (m_skip_next) {
            m_skip_next = false;
            return true;
        }
        return false;
    }
    // The item whose field the next value fills; fails for a value that is
    // not an item's field (a scalar in an array of items, or a bare scalar).
    ExtensionMenuItem* value_slot() {
        if (m_frames.empty()) {
            fault("expected an array of menu items");
            return nullptr;
        }
        if (!m_frames.back().is_item) {
            fault("expected a menu item object");
            return nullptr;
        }
        return &m_frames.back().item;
    }
    void set_seen() { m_frames.back().seen |= 1u << static_cast<unsigned>(m_field); }
    bool integer(bool in_range, std::int64_t value) {
        if (skip_scalar()) return true;
        auto* item = value_slot();
        if (!item) return false;
        // The order of the checks counts: a skipped number passes first, then the key is checked,
        // then the range. So 5000000000 for "enabled" is reported as a wrong type, not as out of
        // range.
        if (m_field != Field::radio_group) return wrong_type("an integer");
        if (!in_range) {
            return fault("\"radioGroup\" out of the signed 32-bit range");
        }
        item->radio_group = static_cast<std::int32_t>(value);
        return set_seen(), true;
    }
    // Both tables are indexed by m_field, which is not Field::unknown here, because the value of
    // an unknown key is skipped before its type is checked. The number 1 for "enabled" gives:
    // invalid type: an integer for "enabled", expected a boolean.
    bool wrong_type(std::string_view found) {
        static constexpr std::array<std::string_view, 8> expected{"a string",       "a string",  "a string",
                                                                  "a boolean",      "a boolean", "a boolean",
                                                                  "an i32 or null", "an array"};
        return fault(fmt::format("invalid type: {} for \"{}\", expected {}", found,
                                 field_keys[static_cast<std::size_t>(m_field)],
                                 expected[static_cast<std::size_t>(m_field)]));
    }
    bool fault(std::string message) {
        std::size_t line = 1;
        std::size_t column = 0;
        const std::size_t end = std::min(m_read, m_text.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (m_text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        if (m_error.empty()) m_error = fmt::format("{} at line {}, column {}", message, line, column);
        return false;
    }

    std::string_view m_text;
    std::size_t m_read = 0;
    std::size_t m_depth = 0;
    std::size_t m_skip = 0;
    bool m_skip_next = false;
    Field m_field = Field::unknown;
    std::vector<Frame> m_frames;
    std::vector<ExtensionMenuItem> m_result;
    std::string m_error;
};

// The icon's canonical path when it is an existing regular file inside the
// extension's folder (both canonical, so links and ".." cannot leave it).
std::optional<fs::path> icon_inside(std::string_view icon, std::string_view folder) {
    if (icon.empty() || folder.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path canonical_icon = fs::canonical(fs::path(icon), ec);
    if (ec) return std::nullopt;
    const fs::path canonical_folder = fs::canonical(fs::path(folder), ec);
    if (ec) return std::nullopt;
    if (!fs::is_regular_file(fs::status(canonical_icon, ec)) || ec) return std::nullopt;
    // Compares whole components, not characters: with the folder /ext/abc, the icon
    // /ext/abcd/i.png matches at / and ext but differs at abcd, where a plain text prefix would
    // have matched.
    auto i = canonical_icon.begin();
    for (auto f = canonical_folder.begin(); f != canonical_folder.end(); ++f, ++i) {
        if (i == canonical_icon.end() || *i != *f) return std::nullopt;
    }
    return canonical_icon;
}

// Works by its side effect alone: a refusal is logged and not returned, so the caller can't tell.
// Without an application handle nothing happens. What is admitted is the canonical path that was
// checked, not the text given.
void admit_icon(const std::string& icon, const std::string& folder) {
    const auto app = platform::shell::global_app_handle();
    if (!app) return;
    const auto canonical = icon_inside(icon, folder);
    if (!canonical) {
        log::warn(log_target,
                  "[extensions] icon {} is not a regular file inside the extension folder; not allowed in asset scope",
                  util::text::debug_quoted(icon));
        return;
    }
    if (auto allowed = app->asset_scope().allow_file(canonical->native()); !allowed) {
        log::warn(log_target, "[extensions] failed to resolve icon {} in asset scope: {}",
                  util::text::debug_quoted(canonical->native()), allowed.error().to_string());
    }
}

}  // namespace

std::string_view json_name(ExtensionPageKind kind) { return name_in(page_kind_names, kind); }
std::string_view json_name(ExtensionDisableReason reason) { return name_in(reason_names, reason); }
std::string_view json_name(ExtensionActionResult result) { return name_in(action_names, result); }
std::string_view json_name(ExtensionOpStatus status) { return name_in(status_names, status); }
std::string_view json_name(ExtensionMenuItemType type) { return name_in(menu_type_names, type); }
std::string_view json_name(ExtensionLoadError error) { return name_in(load_error_names, error); }

Json write_json(const ExtensionPage& page) {
    return Json{{"url", page.url}, {"title", page.title}, {"kind", json_name(page.kind)}};
}

// describe_json for this type lists the same keys in the same order, so a key added here needs a
// line there. Absent texts stay in the object as null.
Json write_json(const ExtensionInfo& info) {
    Json reasons = Json::array();
    for (const auto r : info.disable_reasons) reasons.push_back(json_name(r));
    Json pages = Json::array();
    for (const auto& p : info.pages) pages.push_back(write_json(p));
    Json out = Json::object();
    out["id"] = info.id;
    out["name"] = info.name;
    out["shortName"] = optional_text(info.short_name);
    out["description"] = optional_text(info.description);
    out["version"] = info.version;
    out["path"] = info.path;
    out["iconPath"] = optional_text(info.icon_path);
    out["homepageUrl"] = optional_text(info.homepage_url);
    out["enabled"] = info.enabled;
    out["disableReasons"] = std::move(reasons);
    out["pages"] = std::move(pages);
    return out;
}

Json write_json(const ExtensionActionBadge& badge) {
    return Json{{"text", badge.text}, {"textColor", badge.text_color}, {"backgroundColor", badge.background_color}};
}

// Recurses through the list overload until a list of children is empty. The keys are the ones in
// field_keys, which the menu reader accepts.
Json write_json(const ExtensionMenuItem& item) {
    Json out = Json::object();
    out["id"] = item.id;
    out["title"] = item.title;
    out["type"] = json_name(item.item_type);
    out["enabled"] = item.enabled;
    out["visible"] = item.visible;
    out["checked"] = item.checked;
    out["radioGroup"] = item.radio_group ? Json(*item.radio_group) : Json(nullptr);
    out["children"] = write_json(item.children);
    return out;
}

Json write_json(const ExtensionLoadFailure& failure) {
    return Json{{"path", optional_text(failure.path)},
                {"error", optional_text(failure.error)},
                {"reason", json_name(failure.reason)}};
}

namespace {

// The named enumerations that only these records reach.
struct PageKindNames {};
struct DisableReasonNames {};
struct MenuItemTypeNames {};
struct LoadErrorNames {};

// Every value of an enumeration whose names are `names`, in order.
template <class E, std::size_t N>
std::vector<E> every(const std::array<std::string_view, N>&) {
    // Gives the right values only while the enum runs from 0 without gaps, in the order of its
    // names.
    std::vector<E> out;
    for (std::size_t i = 0; i < N; ++i) out.push_back(static_cast<E>(i));
    return out;
}

// The members `key` of what T's writer writes for its samples: a list's
// elements each.
template <class T>
std::vector<Json> written_members(std::string_view key) {
    std::vector<Json> found;
    // Goes through write_json rather than the name table, so the result is what the writer puts
    // out for the samples. For "disableReasons" the full ExtensionInfo sample gives six names and
    // the bare one none, so six are found.
    for (const T& value : json_samples(json::Tag<T>{})) {
        const Json written = write_json(value);
        const Json& member = written.at(std::string(key));
        // A single value is wrapped in an array so that one loop serves both cases. Repeats are
        // dropped and the order of first appearance is kept.
        for (const Json& one : member.is_array() ? member : Json::array({member})) {
            if (std::find(found.begin(), found.end(), one) == found.end()) found.push_back(one);
        }
    }
    return found;
}

}  // namespace

std::vector<ExtensionPage> json_samples(json::Tag<ExtensionPage>) {
    std::vector<ExtensionPage> out;
    for (ExtensionPageKind kind : every<ExtensionPageKind>(page_kind_names)) {
        out.push_back({"chrome-extension://abc/page.html", "Page", kind});
    }
    return out;
}

std::vector<ExtensionInfo> json_samples(json::Tag<ExtensionInfo>) {
    // Here the optional texts are filled and the lists hold each reason and page kind; the bare
    // sample below has null texts and empty lists, so both forms get written.
    ExtensionInfo full{"abc",
                       "Name",
                       "Short",
                       "What it does",
                       "1.0",
                       "/ext/abc",
                       "/ext/abc/icon.png",
                       "https://example.org",
                       true,
                       every<ExtensionDisableReason>(reason_names),
                       json_samples(json::Tag<ExtensionPage>{})};
    ExtensionInfo bare{"abc",        "Name",       std::nullopt, std::nullopt, "1.0", "/ext/abc",
                       std::nullopt, std::nullopt, false,        {},           {}};
    return {std::move(full), std::move(bare)};
}

std::vector<ExtensionActionBadge> json_samples(json::Tag<ExtensionActionBadge>) {
    return {{"3", "#ffffff", "#000000"}};
}

std::vector<ExtensionMenuItem> json_samples(json::Tag<ExtensionMenuItem>) {
    std::vector<ExtensionMenuItem> out;
    for (ExtensionMenuItemType type : every<ExtensionMenuItemType>(menu_type_names)) {
        out.push_back({"item", "Item", type, true, true, false, std::nullopt, {}});
    }
    // The one sample with a radio group and a child. The child is a copy of the first item, made
    // before push_back can move the list's storage.
    out.push_back({"menu", "Menu", ExtensionMenuItemType::radio, true, false, true, 2, {out.front()}});
    return out;
}

std::vector<ExtensionLoadFailure> json_samples(json::Tag<ExtensionLoadFailure>) {
    std::vector<ExtensionLoadFailure> out;
    for (ExtensionLoadError reason : every<ExtensionLoadError>(load_error_names)) {
        out.push_back({"/ext/abc", "bad manifest", reason});
    }
    out.push_back({std::nullopt, std::nullopt, ExtensionLoadError::unknown});
    return out;
}

std::vector<ExtensionActionResult> json_samples(json::Tag<ExtensionActionResult>) {
    return every<ExtensionActionResult>(action_names);
}

std::vector<ExtensionOpStatus> json_samples(json::Tag<ExtensionOpStatus>) {
    return every<ExtensionOpStatus>(status_names);
}

// The kind is described under a name of its own with two functions: one gives the enumeration's
// values, the other picks the kinds out of written sample pages. That is why the page samples must
// cover each kind.
json::NamedDefinition describe_json(json::Tag<ExtensionPage>, json::TypeCollection& types) {
    json::TypeDesc kind = json::named<PageKindNames>(
        types, "ExtensionPageKind", [](json::TypeCollection&) { return json::enumeration_of(page_kind_names); },
        [](const json::TypeCollection&, const json::NamedType&) { return written_members<ExtensionPage>("kind"); });
    return json::record_of({json::field_of<std::string>("url", types),
                            json::field_of<std::string>("title", types),
                            {"kind", std::move(kind)}});
}

json::NamedDefinition describe_json(json::Tag<ExtensionInfo>, json::TypeCollection& types) {
    using Text = std::optional<std::string>;
    std::vector<json::NamedDefinition::Field> fields;
    fields.push_back(json::field_of<std::string>("id", types));
    fields.push_back(json::field_of<std::string>("name", types));
    fields.push_back(json::field_of<Text>("shortName", types));
    fields.push_back(json::field_of<Text>("description", types));
    fields.push_back(json::field_of<std::string>("version", types));
    fields.push_back(json::field_of<std::string>("path", types));
    fields.push_back(json::field_of<Text>("iconPath", types));
    fields.push_back(json::field_of<Text>("homepageUrl", types));
    fields.push_back(json::field_of<bool>("enabled", types));
    // Described like a page's kind, then wrapped in a list. written_members takes the elements of
    // the written arrays, so it yields single reasons and not lists.
    json::TypeDesc reason = json::named<DisableReasonNames>(
        types, "ExtensionDisableReason", [](json::TypeCollection&) { return json::enumeration_of(reason_names); },
        [](const json::TypeCollection&, const json::NamedType&) {
            return written_members<ExtensionInfo>("disableReasons");
        });
    fields.push_back({"disableReasons", json::list_of(types, std::move(reason))});
    fields.push_back(json::field_of<std::vector<ExtensionPage>>("pages", types));
    return json::record_of(std::move(fields));
}

json::NamedDefinition describe_json(json::Tag<ExtensionActionBadge>, json::TypeCollection& types) {
    return json::record_of({json::field_of<std::string>("text", types), json::field_of<std::string>("textColor", types),
                            json::field_of<std::string>("backgroundColor", types)});
}

json::NamedDefinition describe_json(json::Tag<ExtensionMenuItem>, json::TypeCollection& types) {
    std::vector<json::NamedDefinition::Field> fields;
    fields.push_back(json::field_of<std::string>("id", types));
    fields.push_back(json::field_of<std::string>("title", types));
    json::TypeDesc type = json::named<MenuItemTypeNames>(
        types, "ExtensionMenuItemType", [](json::TypeCollection&) { return json::enumeration_of(menu_type_names); },
        [](const json::TypeCollection&, const json::NamedType&) { return written_members<ExtensionMenuItem>("type"); });
    fields.push_back({"type", std::move(type)});
    fields.push_back(json::field_of<bool>("enabled", types));
    fields.push_back(json::field_of<bool>("visible", types));
    fields.push_back(json::field_of<bool>("checked", types));
    fields.push_back(json::field_of<std::optional<std::int32_t>>("radioGroup", types));
    fields.push_back(json::field_of<std::vector<ExtensionMenuItem>>("children", types));
    return json::record_of(std::move(fields));
}

json::NamedDefinition describe_json(json::Tag<ExtensionLoadFailure>, json::TypeCollection& types) {
    json::TypeDesc reason = json::named<LoadErrorNames>(
        types, "ExtensionLoadError", [](json::TypeCollection&) { return json::enumeration_of(load_error_names); },
        [](const json::TypeCollection&, const json::NamedType&) {
            return written_members<ExtensionLoadFailure>("reason");
        });
    return json::record_of({json::field_of<std::optional<std::string>>("path", types),
                            json::field_of<std::optional<std::string>>("error", types),
                            {"reason", std::move(reason)}});
}

json::NamedDefinition describe_json(json::Tag<ExtensionActionResult>, json::TypeCollection&) {
    return json::enumeration_of(action_names);
}

json::NamedDefinition describe_json(json::Tag<ExtensionOpStatus>, json::TypeCollection&) {
    return json::enumeration_of(status_names);
}

Json write_json(ExtensionActionResult result) { return Json(json_name(result)); }
Json write_json(ExtensionOpStatus status) { return Json(json_name(status)); }

Json write_json(const std::vector<ExtensionInfo>& list) {
    Json out = Json::array();
    for (const auto& info : list) out.push_back(write_json(info));
    return out;
}

Json write_json(const std::vector<ExtensionMenuItem>& list) {
    Json out = Json::array();
    for (const auto& item : list) out.push_back(write_json(item));
    return out;
}

std::string_view log_name(ExtensionDisableReason reason) { return name_in(reason_log_names, reason); }

std::string log_list(const std::vector<ExtensionDisableReason>& reasons) {
    std::string out = "[";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i > 0) out += ", ";
        out += log_name(reasons[i]);
    }
    out += "]";
    return out;
}

// The cast is made only for codes that have a named kind. Code 0, a negative code and 9 alike
// become unknown.
ExtensionPageKind page_kind_of(std::int32_t code) {
    return code >= 1 && code <= 8 ? static_cast<ExtensionPageKind>(code) : ExtensionPageKind::unknown;
}
// An unforeseen code becomes an internal error, so it is not taken for success, code 0.
ExtensionOpStatus op_status_of(int code) {
    return code >= 0 && code <= 4 ? static_cast<ExtensionOpStatus>(code) : ExtensionOpStatus::internal_error;
}
ExtensionLoadError load_error_of(int code) {
    return code >= 0 && code <= 4 ? static_cast<ExtensionLoadError>(code) : ExtensionLoadError::unknown;
}
ExtensionActionResult action_result_of(int code) {
    if (code == 1) return ExtensionActionResult::popup;
    if (code == 2) return ExtensionActionResult::clicked;
    return ExtensionActionResult::none;
}

// Bit i stands for the reason with value i. A mask of 33, bits 0 and 5, gives userAction and other
// in that order. Bits from 6 up are ignored, so a mask of 64 gives an empty list.
std::vector<ExtensionDisableReason> parse_disable_reasons(std::uint32_t mask) {
    std::vector<ExtensionDisableReason> reasons;
    for (unsigned bit = 0; bit < reason_names.size(); ++bit) {
        if (mask & (1u << bit)) reasons.push_back(static_cast<ExtensionDisableReason>(bit));
    }
    return reasons;
}

std::string debug_option(const std::optional<std::string>& text) {
    return text ? "Some(" + util::text::debug_quoted(*text) + ")" : std::string("None");
}

// All or nothing: one bad byte gives an empty text, not a shortened or repaired one. By default
// the JSON library throws when it dumps a string that is not UTF-8, so such text must not reach a
// record.
std::string ustr(std::string_view engine_text) {
    if (!util::text::is_valid_utf8(engine_text)) return {};
    return std::string(engine_text);
}

// Returns the whole menu or a failure: a fault in the last item discards the ones before it. The
// size is checked before any parsing, and a text of exactly the limit is still read.
Result<std::vector<ExtensionMenuItem>> read_menu(std::string_view text) {
    if (text.size() > max_menu_text_bytes) {
        return fail("menu text of {} bytes is over {} bytes", text.size(), max_menu_text_bytes);
    }
    MenuReader reader(text);
    CountingIterator first(text.data(), reader.read_counter());
    CountingIterator last(text.data() + text.size(), reader.read_counter());
    bool done = false;
    try {
        // The final true makes the parser refuse anything but white space after the array.
        done = Json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail("{}", e.what());
    }
    if (!done) return fail("{}", reader.error().empty() ? std::string("unreadable menu text") : reader.error());
    return std::move(reader.result());
}

// The extension must not be null, as it is dereferenced at once. The texts go through ustr, and an
// empty optional one becomes absent.
ExtensionInfo snapshot_ext(const platform::cef::RefPtr<platform::cef::Extension>& extension) {
    ExtensionInfo info;
    info.id = ustr(extension->id());
    info.name = ustr(extension->name());
    info.short_name = non_empty(ustr(extension->short_name()));
    info.description = non_empty(ustr(extension->description()));
    info.version = ustr(extension->version());
    info.path = ustr(extension->path());
    info.icon_path = non_empty(ustr(extension->icon_path(32)));
    // Comes after the path is set, because admit_icon needs it as the folder. The icon path stays
    // in the record even if it is not admitted.
    if (info.icon_path) admit_icon(*info.icon_path, info.path);
    info.homepage_url = non_empty(ustr(extension->homepage_url()));
    info.enabled = extension->is_enabled();
    info.disable_reasons = parse_disable_reasons(extension->disable_reasons());
    // At most max_pages are asked for. kinds is sized beforehand because the call gets a bare
    // pointer to its elements; a place left unwritten stays 0, which reads as unknown.
    const std::uint32_t n = std::min(extension->page_count(), max_pages);
    std::vector<std::string> urls;
    std::vector<std::string> titles;
    std::vector<std::int32_t> kinds(n, 0);
    std::uint32_t count = n;
    extension->pages(urls, titles, count, kinds.data());
    kinds.resize(std::min(n, count));
    // The three lists may differ in length: with 3 urls, 2 titles and 3 kinds, two pages are made
    // and the third url is dropped.
    const std::size_t pages = std::min({urls.size(), titles.size(), kinds.size()});
    info.pages.reserve(pages);
    for (std::size_t i = 0; i < pages; ++i) {
        info.pages.push_back(ExtensionPage{ustr(urls[i]), ustr(titles[i]), page_kind_of(kinds[i])});
    }
    return info;
}

}  // namespace bc::plugins::browser::extensions::types
