/*
 * Forwards to the shared base64 code, with decoding fixed to the standard alphabet and required
 * padding.
 */
#include "platform/shell/plugins/fs/base64.hpp"

#include "util/base64.hpp"

namespace bc::platform::shell::fs {

std::string base64_encode(std::string_view bytes) { return util::base64::encode(bytes); }

Result<std::string> base64_decode(std::string_view text) {
    auto decoded = util::base64::decode(text, util::base64::Alphabet::Standard, util::base64::Padding::Required);
    // The decoder's own error gives way to one fixed text.
    if (!decoded) return fail("data is not valid base64");
    return decoded;
}

}  // namespace bc::platform::shell::fs
