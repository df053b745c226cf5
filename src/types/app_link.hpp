#pragma once

// Where an address from an outside link is to open. Built by the launch-link
// handling, written to the front end (the "context" member of the open-tab
// event); the native side never reads it. Plain value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::types::app_link {

// Auto (the active context; else the first available one; else a new one) or
// the context with a given id.
class LinkContext {
public:
    // The documentation texts the typed front-end declarations carry.
    static constexpr std::string_view doc =
        "В каком контексте открыть адрес из ссылки снаружи. Нет значения — в активном";
    static constexpr std::string_view auto_doc = "Активный, иначе первый доступный, а если нет ни одного — новый";

    struct Auto {
        friend bool operator==(const Auto&, const Auto&) = default;
    };
    // The context with this id.
    struct Id {
        std::string context_id;
        friend bool operator==(const Id&, const Id&) = default;
    };

    // Explicit, so that the JSON writer never takes write_json(LinkContext)
    // for a bare Auto or Id through a conversion.
    explicit LinkContext(Auto value) : m_value(value) {}
    explicit LinkContext(Id value) : m_value(std::move(value)) {}

    bool is_auto() const { return std::holds_alternative<Auto>(m_value); }
    // The Id variant, or null for Auto.
    const Id* as_id() const { return std::get_if<Id>(&m_value); }
    const std::variant<Auto, Id>& value() const { return m_value; }

    friend bool operator==(const LinkContext&, const LinkContext&) = default;

private:
    std::variant<Auto, Id> m_value;
};

// {"type":"auto"} or {"type":"id","contextId":"<id>"}, in this member order.
// Cannot fail. Where the record is optional, bc::json::write writes no value as
// null (and a field table keeps the key).
bc::Json write_json(const LinkContext& context);
constexpr std::string_view json_type_name(bc::json::Tag<LinkContext>) { return "LinkContext"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<LinkContext>, bc::json::TypeCollection& types);
inline std::vector<LinkContext> json_samples(bc::json::Tag<LinkContext>) {
    return {LinkContext(LinkContext::Id{"context-1"}), LinkContext(LinkContext::Auto{})};
}

// The launch link's "context" parameter: absent gives no value (the active
// context), "auto" gives Auto, any other text (the empty text included) gives
// Id with that text unchanged.
std::optional<LinkContext> link_context_from_parameter(std::optional<std::string_view> parameter);

}  // namespace bc::types::app_link
