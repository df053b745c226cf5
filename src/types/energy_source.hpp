#pragma once

// The machine's power source as the front end sees it, and the event that
// carries it in the result envelope. Plain values.
//   battery: {"type":"battery","percent":57,"isCharging":false}
//   cable:   {"type":"cable"} (no battery could be read, as on a desktop)

#include <cstdint>
#include <variant>

#include "types/json_result.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::types::energy_source {

struct Battery {
    std::int32_t percent = 0;
    // Drawing power from the mains.
    bool is_charging = false;

    friend bool operator==(const Battery&, const Battery&) = default;
};
struct Cable {
    friend bool operator==(const Cable&, const Cable&) = default;
};

struct EnergySource {
    std::variant<Cable, Battery> value;

    friend bool operator==(const EnergySource&, const EnergySource&) = default;
};

inline bc::Json write_json(const EnergySource& source) {
    if (const auto* battery = std::get_if<Battery>(&source.value)) {
        return bc::Json{{"type", "battery"}, {"percent", battery->percent}, {"isCharging", battery->is_charging}};
    }
    return bc::Json{{"type", "cable"}};
}
constexpr std::string_view json_type_name(bc::json::Tag<EnergySource>) { return "EnergySource"; }
inline std::vector<EnergySource> json_samples(bc::json::Tag<EnergySource>) {
    return {EnergySource{Battery{40, true}}, EnergySource{Cable{}}};
}
inline bc::json::NamedDefinition describe_json(bc::json::Tag<EnergySource>, bc::json::TypeCollection&) {
    using bc::json::NamedDefinition;
    using bc::json::Primitive;
    using bc::json::TypeDesc;
    NamedDefinition def;
    def.kind = NamedDefinition::Kind::Tagged;
    def.tag_key = "type";
    def.variants.push_back(
        {"battery",
         std::nullopt,
         {{"percent", TypeDesc::of(Primitive::I32)}, {"isCharging", TypeDesc::of(Primitive::Bool)}}});
    def.variants.push_back({"cable", std::nullopt, {}});
    return def;
}

// Always sent in its "ok" form.
using BatteryChangeEvent = json_result::JsonResult<EnergySource>;

}  // namespace bc::types::energy_source
