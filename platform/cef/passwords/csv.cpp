#include "platform/cef/passwords/csv.hpp"

#include <cstdint>
#include <string_view>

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
                default: field.push_back(c); ++i;
            }
        }
        record.fields.push_back(std::move(field));
        record.malformed = in_quotes;
        if (!on_record(record)) return;
    }
}

std::size_t count_records(std::string_view text) {
    RecordCounter counter;
    counter.feed(text);
    return counter.records();
}

// A record starts at each byte that is no line end outside quotes and follows
// one (or the start); every quote, doubled or not, flips the quoting.
void RecordCounter::step(char c) {
    bool end = false;
    if (c == '"') {
        m_inside = !m_inside;
    } else {
        end = !m_inside && (c == '\n' || c == '\r');
    }
    if (!end && m_prev_end) ++m_records;
    m_prev_end = end;
    m_non_ascii = m_non_ascii || static_cast<unsigned char>(c) >= 0x80;
}

void RecordCounter::feed(std::string_view piece) {
    for (std::size_t k = m_fed; k < 4 && k - m_fed < piece.size(); ++k) m_head[k] = piece[k - m_fed];
    m_fed += piece.size();
    const char* data = piece.data();
    std::size_t i = 0;
    const std::size_t n = piece.size();
#if defined(__SSE2__)
    // 64 bytes at a time as bit masks: the quoting of each byte is the parity
    // of the quotes up to it.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    std::uint64_t inside_carry = m_inside ? ~std::uint64_t{0} : 0;
    std::uint64_t end_carry = m_prev_end ? 1 : 0;
    __m128i any_high = _mm_setzero_si128();
    std::size_t records = 0;
    const __m128i above_quote = _mm_set1_epi8('"' + 1);
    // One 16-byte lane's quotes and line ends as masks.
    auto lane = [&](__m128i v, std::uint64_t& quotes, std::uint64_t& line_ends, int shift) {
        quotes |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))))
                  << shift;
        line_ends |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                         _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)))))
                     << shift;
    };
    for (; n - i >= 64; i += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(data + i);
        const __m128i v0 = _mm_loadu_si128(p), v1 = _mm_loadu_si128(p + 1);
        const __m128i v2 = _mm_loadu_si128(p + 2), v3 = _mm_loadu_si128(p + 3);
        any_high = _mm_or_si128(any_high, _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)));
        const __m128i least = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(least, above_quote), least)) == 0xFFFF) {
            // Most blocks: every byte above the quote, so field bytes only,
            // at most the start of a record.
            records += static_cast<std::size_t>(end_carry);
            end_carry = 0;
            continue;
        }
        std::uint64_t quotes = 0;
        std::uint64_t line_ends = 0;
        lane(v0, quotes, line_ends, 0);
        lane(v1, quotes, line_ends, 16);
        lane(v2, quotes, line_ends, 32);
        lane(v3, quotes, line_ends, 48);
        if ((quotes | line_ends) == 0) {
            records += static_cast<std::size_t>(end_carry);
            end_carry = 0;
            continue;
        }
        std::uint64_t inside = quotes;
        inside ^= inside << 1;
        inside ^= inside << 2;
        inside ^= inside << 4;
        inside ^= inside << 8;
        inside ^= inside << 16;
        inside ^= inside << 32;
        inside ^= inside_carry;
        inside_carry = (inside >> 63) != 0 ? ~std::uint64_t{0} : 0;
        const std::uint64_t ends = line_ends & ~inside;
        // A bit or two a block: cheaper than popcount without the instruction.
        for (std::uint64_t starts = ~ends & ((ends << 1) | end_carry); starts != 0; starts &= starts - 1) ++records;
        end_carry = ends >> 63;
    }
    m_records += records;
    m_inside = inside_carry != 0;
    m_prev_end = end_carry != 0;
    m_non_ascii = m_non_ascii || _mm_movemask_epi8(any_high) != 0;
#endif
    for (; i < n; ++i) step(data[i]);
}

std::size_t RecordCounter::records() const {
    // A leading byte-order mark is no byte of a record: a mark alone, or one
    // before a line end, started none.
    const bool mark = m_fed >= 3 && std::string_view(m_head, 3) == "\xEF\xBB\xBF";
    if (mark && (m_fed == 3 || m_head[3] == '\n' || m_head[3] == '\r')) return m_records - 1;
    return m_records;
}

}  // namespace bc::platform::cef::passwords::csv
