/*
 * Converts UTF-8 text to UTF-16 for visit(), passing `cut` on unchanged.
 */
#include "platform/cef/handlers.hpp"

#include "util/text.hpp"

namespace bc::platform::cef {

void StringVisitor::visit_utf8(std::string text, bool cut) {
    std::u16string units;
    util::text::append_utf16(units, text);
    text = {};
    visit(units, cut);
}

}  // namespace bc::platform::cef
