#pragma once

// The bodies of the page server's /download route: bytes that follow from a
// seed and an offset alone, so a server can answer any range of them and a
// test can check a downloaded file without a copy of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::platform::cef::contract {

// Bytes [offset, offset + out.size()) of the body for `seed`.
void download_bytes(std::uint64_t seed, std::uint64_t offset, std::span<char> out);

// The strong ETag of a body, quotes included.
std::string download_etag(std::uint64_t seed, std::uint64_t size);

// The SHA-256 (lowercase hex) of the first `size` bytes for `seed`.
std::string download_sha256(std::uint64_t seed, std::uint64_t size);

// The SHA-256 (lowercase hex) of a file's bytes. Fails with
// "cannot read {path}".
Result<std::string> file_sha256(const std::filesystem::path& path);

// One byte range out of a Range header for a body of `size` bytes, as
// [first, end).
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};
enum class RangeAnswer { whole, partial, unsatisfiable };
struct RangeChoice {
    RangeAnswer answer = RangeAnswer::whole;
    ByteRange range;
};
// "bytes=A-B", "bytes=A-" and "bytes=-L" give a part; anything else (a list,
// another unit, a malformed text) the whole body; a first byte at or past
// the end, or an empty suffix, is unsatisfiable.
RangeChoice choose_range(std::string_view header, std::uint64_t size);

}  // namespace bc::platform::cef::contract
