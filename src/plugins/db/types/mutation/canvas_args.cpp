/*
 * Converts a note colour between JSON and its number-or-text variant, failing on any other JSON
 * type.
 */
#include "plugins/db/types/mutation/canvas_args.hpp"

namespace bc::plugins::db::types::mutation {

Result<CanvasNoteColorInput> read_json(bc::json::Tag<CanvasNoteColorInput>, const Json& j,
                                       const bc::json::ReadOptions&) {
    // Integers are widened too, so 255 is held, and later written, as the double 255.0.
    if (j.is_number()) return CanvasNoteColorInput{j.get<double>()};
    if (j.is_string()) return CanvasNoteColorInput{j.get<std::string>()};
    return fail("data did not match any variant of untagged enum CanvasNoteColorInput");
}

Json write_json(const CanvasNoteColorInput& color) {
    return std::visit([](const auto& v) { return Json(v); }, color.value);
}

}  // namespace bc::plugins::db::types::mutation
