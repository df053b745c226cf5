#include "plugins/db/migrations/migration.hpp"

#include <array>
#include <cstddef>

namespace bc::plugins::db::migrations {
namespace {

constexpr std::array<std::uint32_t, 256> migration_crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}();

constexpr std::string_view migration_utf8_bom = "\xEF\xBB\xBF";

}  // namespace

std::int32_t Migration::checksum_of(std::string_view text) {
    if (text.starts_with(migration_utf8_bom)) text.remove_prefix(migration_utf8_bom.size());
    std::uint32_t crc = 0xFFFFFFFFu;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A CR directly before an LF is dropped: CR LF hashes as LF.
        if (byte == '\r' && i + 1 < size && text[i + 1] == '\n') continue;
        crc = migration_crc_table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
    }
    return static_cast<std::int32_t>(crc ^ 0xFFFFFFFFu);
}

}  // namespace bc::plugins::db::migrations
