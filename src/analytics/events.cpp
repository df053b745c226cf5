/*
 * Reads analytics events from JSON, splits them into a name and properties, and describes their
 * types, all from constant tables that macros generate out of events.def. One number ties the
 * parts together: an event's position in the catalogue is also its place among the names, the
 * makers and the alternatives of AnalyticsEvent. read_event finds that number from the wire name,
 * makes an empty record and fills it field by field, stopping at the first error. split_event goes
 * the other way, from the variant's index to the wire name, with the fields under their capture
 * keys.
 */
#include "analytics/events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_record.hpp"

namespace bc::analytics::events {
namespace {

// ---- the tables -------------------------------------------------------------

template <class E>
constexpr const EnumInfo* enum_info_of() {
    if constexpr (std::is_same_v<E, None>) {
        return nullptr;
    } else {
        return &EnumTraits<E>::info;
    }
}

#define BC_ANALYTICS_FIELD(key, type, capture, optionality, enumeration, doc) \
    FieldInfo{#key, FieldType::type, Optionality::optionality, enum_info_of<enumeration>(), #capture, doc},
// The fields argument expands to one FieldInfo per property, each with its own trailing comma, so
// the closing FieldInfo{} fits with or without properties and the array never has zero length.
#define BC_ANALYTICS_EVENT(variant, wire, doc, fields) constexpr FieldInfo variant##_fields[] = {fields FieldInfo{}};
#include "analytics/events.def"
#undef BC_ANALYTICS_EVENT
#undef BC_ANALYTICS_FIELD

// Each field table ends with an empty sentinel (an event may have none).
#define BC_ANALYTICS_EVENT(variant, wire, doc, fields) \
    EventInfo{#variant, wire, doc, std::span<const FieldInfo>(variant##_fields, std::size(variant##_fields) - 1)},
// Rows follow the order of events.def, as the makers further down do, so one index serves both.
// The span leaves the sentinel out: an array of 4 entries shows 3 fields.
constexpr EventInfo catalogue_events[] = {
#include "analytics/events.def"
};
#undef BC_ANALYTICS_EVENT

#define BC_ANALYTICS_VALUE(name, wire, doc)
#define BC_ANALYTICS_ENUM(type, doc, values) &EnumTraits<type>::info,
constexpr const EnumInfo* catalogue_enums[] = {
#include "analytics/events.def"
};
#undef BC_ANALYTICS_ENUM
#undef BC_ANALYTICS_VALUE

// Handed out through catalogue(); the reader and describe_json spell "event" and "properties"
// themselves, so a change of the tag or content key has to be made in all these places.
constexpr SerdeAttribute event_attributes[] = {
    {"rename_all_serialize", "snake_case"},
    {"rename_all_deserialize", "snake_case"},
    {"tag", "event"},
    {"content", "properties"},
};
constexpr SerdeAttribute enum_attributes[] = {
    {"rename_all_serialize", "snake_case"},
    {"rename_all_deserialize", "snake_case"},
};

constexpr std::size_t property_count() {
    std::size_t n = 0;
    for (const auto& e : catalogue_events) n += e.fields.size();
    return n;
}

// Counts distinct capture keys: of the 103 properties, 60 bring a new key and 43 repeat one
// already in keys. property_count() is enough room because at worst no key repeats.
constexpr std::size_t capture_key_count() {
    std::array<std::string_view, property_count()> keys{};
    std::size_t n = 0;
    for (const auto& e : catalogue_events) {
        for (const auto& f : e.fields) {
            bool seen = false;
            for (std::size_t i = 0; i < n; ++i) seen = seen || keys[i] == f.capture_key;
            if (!seen) keys[n++] = f.capture_key;
        }
    }
    return n;
}

constexpr std::size_t enum_value_count() {
    std::size_t n = 0;
    for (const auto* e : catalogue_enums) n += e->values.size();
    return n;
}

// Adding or removing an event, property or enumeration value in events.def stops the build until
// these totals agree again; the length of event_names below is written out too.
static_assert(std::size(catalogue_events) == 42, "the catalogue holds 42 events");
static_assert(event_count == 42);
static_assert(property_count() == 103, "the events carry 103 properties");
static_assert(capture_key_count() == 60, "the properties go out under 60 keys");
static_assert(std::size(catalogue_enums) == 27, "27 property enumerations");
static_assert(enum_value_count() == 104, "the enumerations hold 104 values");

constexpr std::array<std::string_view, 42> event_names = [] {
    std::array<std::string_view, 42> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = catalogue_events[i].wire;
    return names;
}();

// ---- reading ----------------------------------------------------------------

// An insertion sort of at most eight items in ascending byte order of their
// keys (a record has at most seven fields).
template <class T, class Key>
void events_sort_by_key(T* items, std::size_t count, Key key) {
    for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = i; j > 0 && key(items[j]) < key(items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    }
}

constexpr std::string_view envelope_expected = "adjacently tagged enum AnalyticsEvent";

Failure events_unknown(std::string_view name, std::span<const std::string_view> names) {
    return json::unknown_variant(name, names.data(), names.size());
}

// The bridge hands objects over with repeated keys kept; the reader reads an
// object as holding each key once, with the last occurrence's value.
const Json* events_member(const Json& object, std::string_view key) {
    const auto& members = object.get_ref<const Json::object_t&>();
    // Going backwards, the first match is the last occurrence: in {"a":1,"a":2} the key a yields
    // 2. The returned pointer refers into object and lasts no longer than it does.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

// A name given as a string, or as a one-key object whose value is null.
Result<std::size_t> events_read_name(const Json& value, std::span<const std::string_view> names) {
    auto find = [&](const std::string& text) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].size() == text.size() && names[i] == text) return i;
        }
        return std::unexpected(events_unknown(text, names));
    };
    if (value.is_string()) return find(value.get_ref<const std::string&>());
    if (value.is_object()) {
        const auto& object = value.get_ref<const Json::object_t&>();
        // One key, possibly repeated: the last value counts.
        const bool single = !object.empty() && std::all_of(object.begin(), object.end(), [&](const auto& member) {
            return member.first == object.begin()->first;
        });
        if (!single) return std::unexpected(json::invalid_value("map", "map with a single key"));
        // The name is looked up before the value is checked, so an unknown name with a non-null
        // value is reported as an unknown name.
        const std::size_t index = BC_TRY(find(object.begin()->first));
        // back() is the last repeat: {"x":1,"x":null} reads as x, while {"x":null,"x":1} is
        // refused.
        if (!object.back().second.is_null()) {
            return std::unexpected(json::invalid_type(object.back().second, "unit"));
        }
        return index;
    }
    return std::unexpected(json::invalid_type(value, "string or map"));
}

template <class E>
Result<E> events_read_enum(const Json& value) {
    static constexpr auto names = [] {
        constexpr auto values = EnumTraits<E>::info.values;
        std::array<std::string_view, values.size()> n{};
        for (std::size_t i = 0; i < n.size(); ++i) n[i] = values[i].wire;
        return n;
    }();
    // The position in the table becomes the enumerator, so the values of E must count up from 0 in
    // the order of its info table: the third wire name reads as the enumerator with value 2.
    return static_cast<E>(BC_TRY(events_read_name(value, names)));
}

Result<void> events_read_value(const Json& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
}

Result<void> events_read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(json::invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

Result<void> events_read_value(const Json& v, std::uint32_t& out) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // 4294967295 is the largest value accepted; 4294967296 is reported with its digits instead
        // of being cut to 0 by the cast.
        if (n > 0xFFFFFFFFull) return std::unexpected(json::invalid_value(fmt::format("integer `{}`", n), "u32"));
        out = static_cast<std::uint32_t>(n);
        return {};
    }
    // The unsigned test has to come first, since is_number_integer() is true for unsigned numbers
    // too; what is left here is stored as signed, such as -1. A floating-point number, even 1.0,
    // goes on to the type error.
    if (v.is_number_integer()) {
        return std::unexpected(json::invalid_value(fmt::format("integer `{}`", v.get<std::int64_t>()), "u32"));
    }
    return std::unexpected(json::invalid_type(v, "u32"));
}

Result<void> events_read_value(const Json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return {};
    }
    if (v.is_number_integer()) {
        return std::unexpected(json::invalid_value(fmt::format("integer `{}`", v.get<std::int64_t>()), "u64"));
    }
    return std::unexpected(json::invalid_type(v, "u64"));
}

template <class E>
requires std::is_enum_v<E> Result<void> events_read_value(const Json& v, E& out) {
    out = BC_TRY(events_read_enum<E>(v));
    return {};
}

// Stands after the other readers because it calls them for T: argument-dependent lookup doesn't
// find the overloads for strings, bool and integers, so they must already be declared here.
template <class T>
Result<void> events_read_value(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T value{};
    BC_TRY(events_read_value(v, value));
    out = std::move(value);
    return {};
}

// One field of a record, by its place in the event's table.
#define BC_ANALYTICS_FIELD(key, type, capture, optionality, enumeration, doc) \
    if (index == n++) return events_read_value(value, out.key);
// For index 2 the expanded tests compare it with 0, 1 and 2, and the third field is read, so index
// must count in field-table order. The void casts keep events without fields free of unused
// warnings. An index past the last field succeeds and leaves out unchanged.
#define BC_ANALYTICS_EVENT(variant, wire, doc, fields)                                                    \
    [[maybe_unused]] Result<void> events_read_field(variant& out, std::size_t index, const Json& value) { \
        [[maybe_unused]] std::size_t n = 0;                                                               \
        fields(void) out;                                                                                 \
        (void)index;                                                                                      \
        (void)value;                                                                                      \
        return {};                                                                                        \
    }
#include "analytics/events.def"
#undef BC_ANALYTICS_EVENT
#undef BC_ANALYTICS_FIELD

using EventMaker = AnalyticsEvent (*)();
// The alternative of a variant is named by type at compile time; this table of functions lets a
// runtime index choose it. Every record must be constructible without arguments.
#define BC_ANALYTICS_EVENT(variant, ...) [] { return AnalyticsEvent(std::in_place_type<variant>); },
constexpr EventMaker event_makers[] = {
#include "analytics/events.def"
};
#undef BC_ANALYTICS_EVENT

// These positions are written by hand; the assertions stop the build if a reordered AnalyticsEvent
// puts other records there.
constexpr std::size_t app_signed_in_index = 11;
constexpr std::size_t app_signed_out_index = 12;
static_assert(std::is_same_v<std::variant_alternative_t<app_signed_in_index, AnalyticsEvent>, AppSignedIn>);
static_assert(std::is_same_v<std::variant_alternative_t<app_signed_out_index, AnalyticsEvent>, AppSignedOut>);

// Being a unit depends on these two positions, not on an empty field table: another event without
// properties would still need an object as its content.
bool events_is_unit(std::size_t index) { return index == app_signed_in_index || index == app_signed_out_index; }

Result<AnalyticsEvent> events_read_properties(std::size_t index, const Json& value) {
    const EventInfo& info = catalogue_events[index];
    if (events_is_unit(index)) {
        if (!value.is_null()) {
            return std::unexpected(
                json::invalid_type(value, fmt::format("unit variant AnalyticsEvent::{}", info.variant)));
        }
        return event_makers[index]();
    }
    if (!value.is_object()) {
        return std::unexpected(
            json::invalid_type(value, fmt::format("struct variant AnalyticsEvent::{}", info.variant)));
    }
    // Only the event's own keys are looked at, in ascending byte order; the
    // other members are skipped unseen.
    struct Found {
        std::string_view key;
        std::size_t field;
        const Json* value;
    };
    std::array<Found, 8> found{};
    std::size_t count = 0;
    for (std::size_t f = 0; f < info.fields.size(); ++f) {
        if (const Json* member = events_member(value, info.fields[f].key))
            found[count++] = {info.fields[f].key, f, member};
    }
    // Sorting fixes which error wins: if a and b both hold bad values, a is reported, whatever the
    // order in the input or the field table.
    events_sort_by_key(found.data(), count, [](const Found& f) { return f.key; });
    AnalyticsEvent event = event_makers[index]();
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < count; ++i) {
        BC_TRY(std::visit([&](auto& record) { return events_read_field(record, found[i].field, *found[i].value); },
                          event));
        seen |= std::uint32_t{1} << found[i].field;
    }
    // Runs once the present values have been read, so a bad value is reported before a missing
    // field. With fields 0 and 2 present, seen is 0b101; testing field 1 gives 0, which is an
    // error only if it is Required. Missing fields are reported in table order.
    for (std::size_t f = 0; f < info.fields.size(); ++f) {
        if ((seen & (std::uint32_t{1} << f)) == 0 && info.fields[f].optionality == Optionality::Required) {
            return std::unexpected(json::missing_field(info.fields[f].key));
        }
    }
    return event;
}

// ---- splitting ----------------------------------------------------------------

struct SplitEntries {
    // Holds at most eight entries, one per field, as does the found array in
    // events_read_properties; an event with more fields needs both enlarged. The keys view string
    // literals from the macro below, so they outlive the entries.
    std::array<std::pair<std::string_view, Json>, 8> items;
    std::size_t size = 0;
    void add(std::string_view key, Json value) { items[size++] = {key, std::move(value)}; }
};

Json events_write(std::string&& text) { return Json(std::move(text)); }
Json events_write(bool value) { return Json(value); }
Json events_write(std::uint32_t value) { return Json(static_cast<std::uint64_t>(value)); }
Json events_write(std::uint64_t value) { return Json(value); }
template <class E>
requires std::is_enum_v<E> Json events_write(E value) { return Json(std::string(to_string(value))); }
// An empty optional is written as null, not left out, so a split event carries every capture key
// of its table.
template <class T>
Json events_write(std::optional<T>&& value) {
    if (!value) return Json(nullptr);
    return events_write(std::move(*value));
}

#define BC_ANALYTICS_FIELD(key, type, capture, optionality, enumeration, doc) \
    entries.add(#capture, events_write(std::move(event.key)));
// Moves each field out of the event and files it under its capture key, which may differ from the
// key the reader looks for. Entries arrive in table order; split_event sorts them.
#define BC_ANALYTICS_EVENT(variant, wire, doc, fields)                                 \
    [[maybe_unused]] void events_split_fields(variant& event, SplitEntries& entries) { \
        fields(void) event;                                                            \
        (void)entries;                                                                 \
    }
#include "analytics/events.def"
#undef BC_ANALYTICS_EVENT
#undef BC_ANALYTICS_FIELD

}  // namespace

const CatalogueDescription& catalogue() {
    static constexpr CatalogueDescription description{
        "AnalyticsEvent",
        "analytics::events",
        "Каталог всего, что уходит в PostHog. Держится в одном модуле вместе с перечислениями свойств, чтобы весь "
        "состав телеметрии можно было проверить в одном месте.",
        catalogue_events,
        event_attributes,
        catalogue_enums,
        enum_attributes,
    };
    return description;
}

const EnumInfo& messenger_auth_status_info() { return EnumTraits<MessengerAuthStatus>::info; }

std::optional<std::size_t> event_index(std::string_view wire) {
    for (std::size_t i = 0; i < event_names.size(); ++i) {
        if (event_names[i] == wire) return i;
    }
    return std::nullopt;
}

Result<AnalyticsEvent> read_event(const Json& value) {
    if (value.is_object()) {
        // "event" sorts before "properties": the name is always read first.
        const Json* name = events_member(value, "event");
        if (name == nullptr) return std::unexpected(json::missing_field("event"));
        const std::size_t index = BC_TRY(events_read_name(*name, event_names));
        const Json* properties = events_member(value, "properties");
        if (properties == nullptr) {
            // Leaving properties out equals null for the two unit events; any other event needs
            // the key, even if all its fields are optional.
            if (events_is_unit(index)) return event_makers[index]();
            return std::unexpected(json::missing_field("properties"));
        }
        return events_read_properties(index, *properties);
    }
    if (value.is_array()) {
        const auto& array = value.get_ref<const Json::array_t&>();
        if (array.empty()) return std::unexpected(json::invalid_length(0, envelope_expected));
        // Unlike the object form, the name here must be a plain string; a one-key object is
        // refused.
        if (!array[0].is_string()) return std::unexpected(json::invalid_type(array[0], "variant identifier"));
        const auto index = event_index(array[0].get_ref<const std::string&>());
        if (!index) return std::unexpected(events_unknown(array[0].get_ref<const std::string&>(), event_names));
        // Two elements are needed even for a unit event: its name alone fails with length 1, its
        // name followed by null is read.
        if (array.size() == 1) return std::unexpected(json::invalid_length(1, envelope_expected));
        auto event = BC_TRY(events_read_properties(*index, array[1]));
        if (array.size() > 2) return std::unexpected(json::invalid_length(array.size(), "fewer elements in array"));
        return event;
    }
    return std::unexpected(json::invalid_type(value, envelope_expected));
}

Result<MessengerAuthStatus> read_messenger_auth_status(const Json& value) {
    return events_read_enum<MessengerAuthStatus>(value);
}

SplitEvent split_event(AnalyticsEvent event) {
    SplitEntries entries;
    // The visit below moves the fields out, but the variant keeps its alternative and so its
    // index. The parameter is this function's own event, so the caller's is affected only if it
    // was moved in.
    const std::size_t index = event.index();
    std::visit([&](auto& record) { events_split_fields(record, entries); }, event);
    // The properties are emplaced in this order, by ascending bytes of the capture key and not by
    // field table.
    events_sort_by_key(entries.items.data(), entries.size, [](const auto& e) { return e.first; });
    Json properties = Json::object();
    for (std::size_t i = 0; i < entries.size; ++i) {
        properties.emplace(std::string(entries.items[i].first), std::move(entries.items[i].second));
    }
    return {catalogue_events[index].wire, std::move(properties)};
}

namespace {

json::NamedDefinition events_enum_definition(const EnumInfo& info) {
    json::NamedDefinition def;
    def.kind = json::NamedDefinition::Kind::Enumeration;
    for (const EnumValueInfo& value : info.values) def.names.push_back(value.wire);
    return def;
}

json::TypeDesc events_field_type(const FieldInfo& field, json::TypeCollection& types) {
    switch (field.type) {
        case FieldType::Text: return json::string_reference(types);
        case FieldType::Bool: return json::TypeDesc::of(json::Primitive::Bool);
        case FieldType::U32: return json::TypeDesc::of(json::Primitive::U32);
        case FieldType::U64: return json::TypeDesc::of(json::Primitive::U64);
        case FieldType::Enum: break;
    }
    // Each property enumeration is a named type of its own, known by its entry.
    const EnumInfo& info = *field.enumeration;
    // The entry's address is its identity: ensure() receives it here and the reference below
    // carries the same pointer, so both must use the EnumTraits object and not a copy.
    types.ensure(&info, info.name, typeid(EnumInfo),
                 [&](json::TypeCollection&) { return events_enum_definition(info); });
    json::TypeDesc d;
    d.kind = json::TypeDesc::Kind::Reference;
    d.named = &info;
    d.name = info.name;
    return d;
}

}  // namespace

// Variants come out in catalogue order, one for each event. The tag and content keys set here must
// match those read_event looks up.
json::NamedDefinition describe_json(json::Tag<AnalyticsEvent>, json::TypeCollection& types) {
    json::NamedDefinition def;
    def.kind = json::NamedDefinition::Kind::Tagged;
    def.tag_key = "event";
    def.content_key = "properties";
    for (const EventInfo& event : catalogue().events) {
        json::NamedDefinition::Variant variant{event.wire, std::nullopt, {}};
        for (const FieldInfo& field : event.fields) {
            // Optional shows twice in the description: the type becomes nullable because the
            // reader takes null, and the flag is passed on because the reader also accepts an
            // absent key.
            const bool optional = field.optionality == Optionality::Optional;
            json::TypeDesc type = events_field_type(field, types);
            if (optional) type = json::TypeDesc::nullable(std::move(type));
            variant.fields.push_back({field.key, std::move(type), optional, false});
        }
        def.variants.push_back(std::move(variant));
    }
    return def;
}

json::NamedDefinition describe_json(json::Tag<MessengerAuthStatus>, json::TypeCollection&) {
    return events_enum_definition(messenger_auth_status_info());
}

}  // namespace bc::analytics::events
