/*
 * Builds the declared JSON form of ScreenshotEvent and its sample values. The envelope is declared
 * as a named type of its own, and its samples are cut from the written samples of the whole event,
 * so the declaration depends on json_samples below.
 */
#include "types/screenshot.hpp"

namespace bc::types::screenshot {

bc::json::NamedDefinition describe_json(bc::json::Tag<ScreenshotEvent>, bc::json::TypeCollection& types) {
    using Envelope = json_result::JsonResult<EmitScreenshot>;
    bc::json::TypeDesc result = bc::json::named<Envelope>(
        types, "ScreenshotResult",
        [](bc::json::TypeCollection& c) {
            return json_result::describe_envelope(bc::json::describe<EmitScreenshot>(c), c);
        },
        [](const bc::json::TypeCollection&, const bc::json::NamedType&) {
            return bc::json::members_of(bc::json::samples_of<ScreenshotEvent>(), "result");
        });
    // The members stand in the order in which write_json writes them.
    return bc::json::record_of({bc::json::field_of<std::string>("app_id", types),
                                bc::json::field_of<std::string>("capture_id", types),
                                {"result", std::move(result)}});
}

std::vector<ScreenshotEvent> json_samples(bc::json::Tag<ScreenshotEvent>) {
    using Result = json_result::JsonResult<EmitScreenshot>;
    // These two events also supply the samples of "ScreenshotResult"; dropping one would leave
    // that envelope without its ok or its error form.
    return {ScreenshotEvent{"app-1", "capture-1", Result::ok(bc::json::sample<EmitScreenshot>(bc::json::Fill::Set))},
            ScreenshotEvent{"app-1", "capture-2", Result::err(error::Error{4, "the window is gone"})}};
}

}  // namespace bc::types::screenshot
