#include "types/screenshot.hpp"

namespace bc::types::screenshot {

bc::json::NamedDefinition describe_json(bc::json::Tag<ScreenshotEvent>, bc::json::TypeCollection& types) {
    using Envelope = json_result::JsonResult<EmitScreenshot>;
    bc::json::TypeDesc result = bc::json::named<Envelope>(types, "ScreenshotResult", [](bc::json::TypeCollection& c) {
        return json_result::describe_envelope(bc::json::describe<EmitScreenshot>(c), c);
    });
    return bc::json::record_of({bc::json::field_of<std::string>("app_id", types),
                                bc::json::field_of<std::string>("capture_id", types), {"result", std::move(result)}});
}

}  // namespace bc::types::screenshot
