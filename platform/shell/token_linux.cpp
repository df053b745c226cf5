/*
 * Fills a fixed buffer from getrandom, then spells each byte as two hex digits.
 */
#include "platform/shell/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace bc::platform::shell {

Result<std::string> random_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A short read advances `filled`, so the next call asks just for the rest; an interrupted
        // call adds nothing and is repeated.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("getrandom failed: {}", std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // High half first: 0xAF becomes 'a', then 'f'.
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 0x0F]);
    }
    return token;
}

}  // namespace bc::platform::shell
