#pragma once

// CSV text as RFC 4180 reads it, with what exported password files do
// besides: LF, CRLF or CR line ends, a leading byte-order mark ignored,
// blank lines not records, rows of differing lengths. A record whose quote
// never closes runs to the end of the text and is marked malformed. Fields
// are not trimmed; nothing is interpreted (a formula cell is its text).
// Plain values, any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::platform::cef::passwords::csv {

struct Record {
    std::vector<std::string> fields;
    bool malformed = false;
};

// Calls `on_record` for each record in order; false from it stops.
void read(std::string_view text, const std::function<bool(Record&)>& on_record);

// The number of records read() would give, without building any field.
std::size_t count_records(std::string_view text);

}  // namespace bc::platform::cef::passwords::csv
