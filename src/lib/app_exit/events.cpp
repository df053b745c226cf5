#include "lib/app_exit/events.hpp"

#include "platform/shell/typed_event.hpp"

namespace bc::app_exit::events {

Json write_json(const AppExitConfirmRequested&) { return Json(nullptr); }

json::NamedDefinition describe_json(json::Tag<AppExitConfirmRequested>, json::TypeCollection&) {
    return platform::shell::null_payload_definition();
}

}  // namespace bc::app_exit::events
