#pragma once

// One embedded schema migration: its version text (stored whole in the
// history, e.g. "V1__baseline") and its SQL text. Tables of migrations are
// static and read-only; their order is the order of application.

#include <cstdint>
#include <string_view>

namespace bc::plugins::db::migrations {

struct Migration {
    std::string_view version;
    std::string_view sql;

    // The checksum of this migration's SQL text (checksum_of(sql)).
    std::int32_t checksum() const { return checksum_of(sql); }

    // CRC-32 (IEEE 802.3 / zlib: reflected polynomial 0xEDB88320, initial value
    // 0xFFFFFFFF, result complemented) of `text` after removing one leading
    // UTF-8 byte-order mark and turning every CR LF pair into LF; the 32 bits
    // read as a signed integer. The empty text gives 0. Always computed from
    // the text, so an edited migration cannot keep its old checksum.
    static std::int32_t checksum_of(std::string_view text);
};

}  // namespace bc::plugins::db::migrations
