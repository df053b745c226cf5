#pragma once

// data: URLs read as browsers read them (the Fetch standard's data: URL
// processor): the media type is what comes before the first ",", the data is
// what follows it, percent-decoded, and base64 (white space ignored, padding
// optional) when the type ends in ";base64". Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::util::data_url {

struct DataUrl {
    // As written, white space trimmed, ";base64" taken off; "text/plain"
    // put before one that starts with ";", "text/plain;charset=US-ASCII"
    // for none.
    std::string media_type;
    std::string body;
};

// Whether `url` begins with the data scheme (in any letter case).
bool is_data_url(std::string_view url);

// The media type and bytes of `url`, whose text may be `max_bytes` long at
// most (its data is never longer). Fails with "not a data URL", "a data URL
// of {} bytes is over {} bytes", "a data URL without a \",\"" or "the data of
// a data URL is not base64"; never with the URL's text. The missing comma is
// coded no_comma_code, for callers that word it their own way.
Result<DataUrl> decode(std::string_view url, std::size_t max_bytes);

inline constexpr std::string_view no_comma_code = "no comma";

}  // namespace bc::util::data_url
