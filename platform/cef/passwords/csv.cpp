#include "platform/cef/passwords/csv.hpp"

namespace bc::platform::cef::passwords::csv {

void read(std::string_view text, const std::function<bool(Record&)>& on_record) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // A blank line is no record.
        if (text[i] == '\n' || text[i] == '\r') {
            i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        Record record;
        std::string field;
        bool in_quotes = false;
        bool done = false;
        while (i < n && !done) {
            const char c = text[i];
            if (in_quotes) {
                if (c == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field.push_back('"');
                        i += 2;
                    } else {
                        in_quotes = false;
                        ++i;
                    }
                } else {
                    field.push_back(c);
                    ++i;
                }
                continue;
            }
            switch (c) {
                case '"':
                    in_quotes = true;
                    ++i;
                    break;
                case ',':
                    record.fields.push_back(std::move(field));
                    field.clear();
                    ++i;
                    break;
                case '\r':
                case '\n':
                    i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
                    done = true;
                    break;
                default:
                    field.push_back(c);
                    ++i;
            }
        }
        record.fields.push_back(std::move(field));
        record.malformed = in_quotes;
        if (!on_record(record)) return;
    }
}

std::size_t count_records(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t records = 0;
    bool in_quotes = false;
    bool in_record = false;
    for (const char c : text) {
        if (in_quotes) {
            // A doubled quote leaves and re-enters at once: the count is the same.
            if (c == '"') in_quotes = false;
            continue;
        }
        if (c == '\n' || c == '\r') {
            in_record = false;
            continue;
        }
        if (!in_record) {
            in_record = true;
            ++records;
        }
        if (c == '"') in_quotes = true;
    }
    return records;
}

}  // namespace bc::platform::cef::passwords::csv
