/*
 * Reads a Rect through the generic record reader, which follows the type's json_record.
 */
#include "types/rect.hpp"

namespace bc::types::rect {

bc::Result<Rect> read_rect(const bc::Json& value) { return bc::json::read<Rect>(value); }

}  // namespace bc::types::rect
