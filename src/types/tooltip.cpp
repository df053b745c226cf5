/*
 * Binds the generic JSON reader and writer to the tooltip types, whose tables in the header decide
 * the accepted forms.
 */
#include "types/tooltip.hpp"

namespace bc::types::tooltip {

bc::Result<Tooltip> read_tooltip(const bc::Json& value) { return bc::json::read<Tooltip>(value); }

bc::Result<TooltipPosition> read_position(const bc::Json& value) { return bc::json::read<TooltipPosition>(value); }

bc::Json write_tooltip(const Tooltip& tooltip) { return bc::json::write(tooltip); }

}  // namespace bc::types::tooltip
