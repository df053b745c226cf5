#include "platform/cef/passwords/csv.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

bool is_special(char c) { return c == '"' || c == '\n' || c == '\r'; }

// The first quote or line end at or after `i`, or `n`.
std::size_t next_special(const char* data, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    auto hits = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
    };
    const __m128i above_quote = _mm_set1_epi8('"' + 1);
    // Bytes above the quote (most of them) are passed 64 at a time.
    for (; n - i >= 64; i += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(data + i);
        const __m128i least = _mm_min_epu8(_mm_min_epu8(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                           _mm_min_epu8(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(least, above_quote), least)) != 0xFFFF) break;
    }
    for (; n - i >= 32; i += 32) {
        if (const auto mask = hits(i) | (hits(i + 16) << 16); mask != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(mask));
        }
    }
    if (n - i >= 16) {
        if (const auto mask = hits(i); mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 16;
    }
#endif
    while (i < n && !is_special(data[i])) ++i;
    return i;
}

// The first quote at or after `i`, or `n`; inline, as quoted fields are short.
std::size_t next_quote(const char* data, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))); mask != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(mask));
        }
    }
#endif
    while (i < n && data[i] != '"') ++i;
    return i;
}

}  // namespace

std::size_t count_records(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t records = 0;
    bool in_quotes = false;
    bool in_record = false;
    // Only quotes and line ends change the state, so the bytes between them
    // are skipped in bulk.
    const char* const data = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (in_quotes) {
            // A doubled quote leaves and re-enters at once: the count is the same.
            i = next_quote(data, i, n);
            if (i == n) break;
            ++i;
            in_quotes = false;
            continue;
        }
        const char c = data[i];
        if (c == '\n' || c == '\r') {
            in_record = false;
            ++i;
            continue;
        }
        if (!in_record) {
            in_record = true;
            ++records;
        }
        if (c == '"') {
            in_quotes = true;
            ++i;
            continue;
        }
        i = next_special(data, i + 1, n);
    }
    return records;
}

}  // namespace bc::platform::cef::passwords::csv
