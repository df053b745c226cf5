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

// count_records over a text fed in pieces, in order (a file as it is read,
// while each piece is still in the cache), and whether every byte was ASCII.
class RecordCounter {
public:
    void feed(std::string_view piece);
    std::size_t records() const;
    bool ascii() const { return !m_non_ascii; }

private:
    void step(char c);

    std::size_t m_records = 0;
    std::size_t m_fed = 0;
    char m_head[4] = {};     // the first bytes, for the byte-order mark
    bool m_inside = false;   // within quotes after the last byte fed
    bool m_prev_end = true;  // the last byte fed ended a line (or nothing was fed)
    bool m_non_ascii = false;
};

}  // namespace bc::platform::cef::passwords::csv
