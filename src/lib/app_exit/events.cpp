/*
 * Writes the confirm event as JSON null and describes it as the unit type, so payload and declared
 * type agree.
 */
#include "lib/app_exit/events.hpp"

#include "util/json_describe.hpp"

namespace bc::app_exit::events {

Json write_json(const AppExitConfirmRequested&) { return Json(nullptr); }

json::NamedDefinition describe_json(json::Tag<AppExitConfirmRequested>, json::TypeCollection&) {
    return json::alias_of(json::TypeDesc::unit());
}

}  // namespace bc::app_exit::events
