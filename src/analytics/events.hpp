#pragma once

// The closed catalogue of product-analytics events (events.def): the 42 event
// records, the 27 property enumerations, reading an event from the front
// end's JSON, and splitting an event into its capture name and flat
// properties. Everything here is pure: no state, no lock, any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::analytics::events {

// ---- enumerations -------------------------------------------------------

#define BC_ANALYTICS_VALUE(name, wire, doc) name,
#define BC_ANALYTICS_ENUM(type, doc, values) enum class type : std::uint8_t { values };
#include "analytics/events.def"
#undef BC_ANALYTICS_ENUM
#undef BC_ANALYTICS_VALUE

// The Telegram sign-in status the front end reports (a super-property).
enum class MessengerAuthStatus : std::uint8_t { Unknown, Authorized, Unauthorized };

struct EnumValueInfo {
    std::string_view variant;  // CamelCase, as declared
    std::string_view wire;     // snake_case, as read and written
    std::string_view doc;
};

struct EnumInfo {
    std::string_view name;
    std::string_view doc;
    std::span<const EnumValueInfo> values;
};

template <class E>
struct EnumTraits;

#define BC_ANALYTICS_VALUE(name, wire, doc) EnumValueInfo{#name, wire, doc},
#define BC_ANALYTICS_ENUM(type, doc, values)                       \
    inline constexpr EnumValueInfo type##_values[] = {values};     \
    template <>                                                    \
    struct EnumTraits<type> {                                      \
        static constexpr EnumInfo info{#type, doc, type##_values}; \
    };
#include "analytics/events.def"
BC_ANALYTICS_ENUM(MessengerAuthStatus, "",
                  BC_ANALYTICS_VALUE(Unknown, "unknown", "") BC_ANALYTICS_VALUE(Authorized, "authorized", "")
                      BC_ANALYTICS_VALUE(Unauthorized, "unauthorized", ""))
#undef BC_ANALYTICS_ENUM
#undef BC_ANALYTICS_VALUE

template <class E>
constexpr std::string_view to_string(E value) {
    return EnumTraits<E>::info.values[static_cast<std::size_t>(value)].wire;
}

// Byte for byte: case-sensitive, nothing trimmed.
template <class E>
constexpr std::optional<E> from_string(std::string_view text) {
    const auto values = EnumTraits<E>::info.values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].wire == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// ---- event records --------------------------------------------------------

// The "no enumeration" marker of the table.
struct None {};

enum class FieldType : std::uint8_t { Text, Bool, U32, U64, Enum };
enum class Optionality : std::uint8_t { Required, Optional };

namespace detail {
template <FieldType T, class E>
struct PlainField;
template <class E>
struct PlainField<FieldType::Text, E> {
    using type = std::string;
};
template <class E>
struct PlainField<FieldType::Bool, E> {
    using type = bool;
};
template <class E>
struct PlainField<FieldType::U32, E> {
    using type = std::uint32_t;
};
template <class E>
struct PlainField<FieldType::U64, E> {
    using type = std::uint64_t;
};
template <class E>
struct PlainField<FieldType::Enum, E> {
    using type = E;
};

template <FieldType T, Optionality O, class E>
using FieldValue = std::conditional_t<O == Optionality::Optional, std::optional<typename PlainField<T, E>::type>,
                                      typename PlainField<T, E>::type>;

template <class First, class... Rest>
struct VariantOf {
    using type = std::variant<Rest...>;
};
}  // namespace detail

#define BC_ANALYTICS_FIELD(key, type, capture, optionality, enumeration, doc) \
    detail::FieldValue<FieldType::type, Optionality::optionality, enumeration> key{};
#define BC_ANALYTICS_EVENT(variant, wire, doc, fields)                           \
    struct variant {                                                             \
        fields friend bool operator==(const variant&, const variant&) = default; \
    };
#include "analytics/events.def"
#undef BC_ANALYTICS_EVENT
#undef BC_ANALYTICS_FIELD

// One event; the variant's index is the event's place in the catalogue.
#define BC_ANALYTICS_EVENT(variant, ...) , variant
using AnalyticsEvent = detail::VariantOf<void
#include "analytics/events.def"
                                         >::type;
#undef BC_ANALYTICS_EVENT

// ---- the catalogue as data ------------------------------------------------

struct FieldInfo {
    std::string_view key;  // in the front end's "properties"
    FieldType type;
    Optionality optionality;
    const EnumInfo* enumeration;   // for FieldType::Enum
    std::string_view capture_key;  // in the capture request
    std::string_view doc;
};

struct EventInfo {
    std::string_view variant;  // CamelCase type name
    std::string_view wire;     // the JSON tag and capture name
    std::string_view doc;
    std::span<const FieldInfo> fields;
};

// A serialisation attribute of a declared type, for the typed declarations.
struct SerdeAttribute {
    std::string_view name;
    std::string_view value;
};

struct CatalogueDescription {
    std::string_view name;    // "AnalyticsEvent"
    std::string_view module;  // "analytics::events"
    std::string_view doc;
    std::span<const EventInfo> events;
    std::span<const SerdeAttribute> attributes;
    // The property enumerations in declaration order, and the rule each
    // carries (snake_case for writing and reading).
    std::span<const EnumInfo* const> enumerations;
    std::span<const SerdeAttribute> enumeration_attributes;
};

const CatalogueDescription& catalogue();
// The declaration of MessengerAuthStatus, the status command's argument.
const EnumInfo& messenger_auth_status_info();

inline constexpr std::size_t event_count = std::variant_size_v<AnalyticsEvent>;

// ---- reading and splitting -------------------------------------------------

// Reads the argument "event" of analytics_capture. Failures are the JSON
// reader's messages ("missing field `event`", "unknown variant `x`, expected
// one of ...", ...), without the command's wrapping. The value's members are
// visited in ascending byte order of their keys; members the reader does not
// take are never looked at.
Result<AnalyticsEvent> read_event(const Json& value);

// Reads a MessengerAuthStatus by the enumeration rules.
Result<MessengerAuthStatus> read_messenger_auth_status(const Json& value);

// The declared forms, from the catalogue: {"event": name, "properties": the
// event's fields (left out for an event without any)}, and the status names.
constexpr std::string_view json_type_name(json::Tag<AnalyticsEvent>) { return "AnalyticsEvent"; }
constexpr std::string_view json_type_name(json::Tag<MessengerAuthStatus>) { return "MessengerAuthStatus"; }
json::NamedDefinition describe_json(json::Tag<AnalyticsEvent>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<MessengerAuthStatus>, json::TypeCollection& types);

// The capture name and the event's own fields as flat properties under their
// capture keys, keys in ascending byte order, an absent optional as null.
struct SplitEvent {
    std::string_view name;
    Json properties;
};
SplitEvent split_event(AnalyticsEvent event);

// The catalogue place of a wire name, byte for byte.
std::optional<std::size_t> event_index(std::string_view wire);

}  // namespace bc::analytics::events
