/*
 * Turns JSON values into one fixed text or its SHA-256, and reads JSON text and row fields back
 * into typed values. Both outputs come from canonical_write, a recursive walk over a sink, so text
 * and hash cannot drift apart; a false travels straight up, and the partial output is of no use.
 * Hashing reuses one digest context per thread, started anew by every call. Database text is read
 * in a single forward pass that gives up at the first thing it does not handle.
 */
#include "plugins/sync/json.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "util/text.hpp"

namespace bc::plugins::db::sync {

namespace {

// Where canonical bytes go: a text, or a running digest.
class CanonicalTextSink {
public:
    // Holds a reference to the caller's string, which must outlive the sink; bytes are appended,
    // so text already there stays in front.
    explicit CanonicalTextSink(std::string& out) : m_out(out) {}
    bool write(std::string_view bytes) {
        m_out.append(bytes);
        return true;
    }

private:
    std::string& m_out;
};

class CanonicalDigestSink {
public:
    // Borrows a context that EVP_DigestInit_ex has already prepared, and does not free it.
    explicit CanonicalDigestSink(EVP_MD_CTX* ctx) : m_ctx(ctx) {}
    bool write(std::string_view bytes) { return EVP_DigestUpdate(m_ctx, bytes.data(), bytes.size()) == 1; }

private:
    EVP_MD_CTX* m_ctx;
};

// Shortest round-trip digits of a finite double in the canonical layout:
// plain notation for exponents -5..15 (with at least one fraction digit),
// otherwise d[.ddd]e±X.
std::string canonical_double(double value) {
    // Negative zero compares equal too, so both zeros share one text and one hash.
    if (value == 0.0) return "0.0";
    char buf[64];
    // Scientific notation puts one digit before the point, so the steps below only have to move
    // the point. 12.25 arrives as 1.225e+01. The longest double takes 24 characters, well inside
    // the buffer.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return "null";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_at = sci.find('e');
    // Digits without their point: 1.225e+01 leaves 1225, with the exponent 1 read separately.
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    const bool negative_exponent = exp_text.front() == '-';
    // std::from_chars accepts no leading plus, so the sign is cut off here and applied after the
    // read.
    if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            out += "0.";
            // For 2.5e-05 the digits are 25 and the exponent is -5: "0.", four zeros, then 25 give
            // 0.000025.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // 1.5e+15 has 16 whole digits, so 14 zeros follow the 15, and ".0" keeps it apart from
            // an integer. For 1.225e+01 two whole digits split 1225 into 12 and 25.
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        }
        return out;
    }
    // A single digit gets no point, and the exponent loses the padding zero of std::to_chars:
    // 1e+16 stays as it is, 1.5e-07 becomes 1.5e-7.
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return out;
}

template <class Sink>
bool canonical_write_string(Sink& sink, std::string_view text) {
    if (!sink.write("\"")) return false;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* escape = nullptr;
        char hex[8];
        switch (c) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case 0x08: escape = "\\b"; break;
            case 0x09: escape = "\\t"; break;
            case 0x0A: escape = "\\n"; break;
            case 0x0C: escape = "\\f"; break;
            case 0x0D: escape = "\\r"; break;
            default:
                if (c < 0x20) {
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    escape = hex;
                }
        }
        if (escape == nullptr) continue;
        // The pending stretch must go out before the escape to keep the bytes in order.
        if (!sink.write(text.substr(run, i - run)) || !sink.write(escape)) return false;
        run = i + 1;
    }
    return sink.write(text.substr(run)) && sink.write("\"");
}

template <class Sink, class Integer>
bool canonical_write_integer(Sink& sink, Integer value) {
    // The longest 64-bit values take 20 characters, sign included, so std::to_chars cannot run out
    // of room.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return sink.write(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// An object's members in canonical order, on the stack for the usual small object.
class SortedMembers {
public:
    // m_begin and m_end may point into this object's own inline array; a copy would point into the
    // other object's storage.
    SortedMembers(const SortedMembers&) = delete;
    SortedMembers& operator=(const SortedMembers&) = delete;
    explicit SortedMembers(const Json& object) {
        const std::size_t count = object.size();
        Member* at = m_inline;
        if (count > inline_count) {
            // Sized once, before its address is taken: growing it later could move the members and
            // leave m_begin dangling.
            m_heap.resize(count);
            at = m_heap.data();
        }
        m_begin = at;
        for (auto it = object.begin(); it != object.end(); ++it) *at++ = Member{it.key(), &it.value()};
        m_end = at;
        // string_view compares through char_traits<char>, which orders bytes as unsigned.
        std::sort(m_begin, m_end, [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    // A borrowed key and value, cheap to swap while sorting. The Json object must stay alive and
    // unchanged as long as these are in use.
    struct Member {
        std::string_view key;
        const Json* value = nullptr;
    };
    const Member* begin() const { return m_begin; }
    const Member* end() const { return m_end; }

private:
    // Room for the members of a row's values; every level of nesting pays it on the stack.
    static constexpr std::size_t inline_count = 10;
    // Ten members still fit here; with an eleventh the whole set goes to m_heap, never split
    // between the two.
    Member m_inline[inline_count];
    std::vector<Member> m_heap;
    Member* m_begin = nullptr;
    Member* m_end = nullptr;
};

// Writes depth first and stops at the first failure, leaving in the sink what was already written.
// The stored kind of a number counts: an integer 1 gives 1, a double 1 gives 1.0, and their hashes
// differ.
template <class Sink>
bool canonical_write(Sink& sink, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return sink.write("null");
        case Json::value_t::boolean: return sink.write(value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return canonical_write_integer(sink, value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return canonical_write_integer(sink, value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // JSON has no text for infinity or NaN. Writing null counts as success, unlike the
            // binary case below, which fails the whole call.
            return sink.write(std::isfinite(d) ? canonical_double(d) : std::string("null"));
        }
        case Json::value_t::string: return canonical_write_string(sink, value.get_ref<const std::string&>());
        case Json::value_t::array: {
            if (!sink.write("[")) return false;
            bool first = true;
            for (const auto& element : value) {
                if (!first && !sink.write(",")) return false;
                first = false;
                if (!canonical_write(sink, element)) return false;
            }
            return sink.write("]");
        }
        case Json::value_t::object: {
            // Orders this level only; nested objects are sorted when the recursion reaches them.
            const SortedMembers members(value);
            if (!sink.write("{")) return false;
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first && !sink.write(",")) return false;
                first = false;
                if (!canonical_write_string(sink, key) || !sink.write(":") || !canonical_write(sink, *member))
                    return false;
            }
            return sink.write("}");
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: return false;
    }
    return false;
}

// The hash of "null", for a digest that cannot be made.
constexpr std::string_view null_text_hash = "sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";

// Lets the unique_ptr below release a thread's context when that thread ends.
struct JsonDigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256 looked up once: the implicit look-up of EVP_sha256() and a fresh
// context cost more than hashing a mutation's few hundred bytes.
const EVP_MD* json_digest_md() {
    // A local static is initialised once even when several threads arrive together, and the result
    // is kept for the life of the process.
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

// The digest of the canonical text; nothing when the writer or the digest failed.
std::optional<std::string> json_digest_hex(const Json* value, std::string_view fallback) {
    // EVP_DigestInit_ex starts the reused context over, so bytes left by a write that failed
    // halfway cannot enter the next hash.
    thread_local std::unique_ptr<EVP_MD_CTX, JsonDigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), json_digest_md(), nullptr) != 1) return std::nullopt;
    CanonicalDigestSink sink(ctx.get());
    // A null pointer selects the fallback text, which is hashed byte for byte as given.
    const bool written = value != nullptr ? canonical_write(sink, *value) : sink.write(fallback);
    if (!written) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    // Seven characters of prefix and two per byte: the 32 bytes of SHA-256 make 71. A first byte
    // of 0xBC puts b at index 7 and c at index 8.
    std::string out(7 + 2 * static_cast<std::size_t>(length), '\0');
    std::memcpy(out.data(), "sha256:", 7);
    for (unsigned int i = 0; i < length; ++i) {
        out[7 + 2 * i] = hex[digest[i] >> 4];
        out[8 + 2 * i] = hex[digest[i] & 0x0F];
    }
    return out;
}

// A reader of the JSON that the database writes, for its hot paths: it
// builds what json::parse builds, or gives up and leaves the text to it.
class DatabaseJsonReader {
public:
    // Keeps pointers into the text, which must outlive the reader. The cursor only moves forward,
    // so one reader serves one read.
    explicit DatabaseJsonReader(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    std::optional<Json> read() {
        Json out;
        if (!value(out, 0)) return std::nullopt;
        skip_space();
        // The value must use up the whole text: "nulls" matches the literal null and is refused
        // here for its last letter.
        if (m_at != m_end) return std::nullopt;
        return out;
    }

private:
    // Deeper or wider values are rare in a row; json::parse has the bounds
    // and the index for them.
    static constexpr int max_depth = 32;
    // Also bounds the search for a repeated key, which compares each new key with all earlier
    // ones.
    static constexpr std::size_t max_members = 64;

    void skip_space() {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) ++m_at;
    }

    bool literal(std::string_view word) {
        // The length is checked first so that the view never reaches past m_end.
        if (static_cast<std::size_t>(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // The first byte decides the rule, which starts on that byte and, on success, leaves the
    // cursor just past the value. After a false, cursor and out may be half done, so the whole
    // read is abandoned.
    bool value(Json& out, int depth) {
        skip_space();
        if (m_at == m_end) return false;
        switch (*m_at) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            // The comma operator assigns and then yields true, since the assignment itself gives a
            // Json and not a bool.
            case 't': return literal("true") && (out = true, true);
            case 'f': return literal("false") && (out = false, true);
            case 'n': return literal("null") && (out = nullptr, true);
            default: return number(out);
        }
    }

    bool object(Json& out, int depth) {
        // The outermost container arrives with depth 1, so 32 nested ones pass and the 33rd gives
        // up.
        if (depth > max_depth) return false;
        ++m_at;
        out = Json(Json::value_t::object);
        auto& members = out.get_ref<Json::object_t&>();
        // A row's object: room for its columns at once.
        if (depth == 1) members.reserve(16);
        skip_space();
        if (m_at != m_end && *m_at == '}') {
            ++m_at;
            return true;
        }
        while (true) {
            skip_space();
            // A key must follow a comma, so {"a": 1,} ends here at the brace. An object of exactly
            // 64 members can still close, because the count is tested only when another key is
            // due.
            if (m_at == m_end || *m_at != '"' || members.size() == max_members) return false;
            std::string key;
            if (!string(key)) return false;
            // A repeated key keeps its first place and its last value there.
            for (const auto& member : members) {
                // Giving up leaves that rule to json::parse.
                if (member.first == key) return false;
            }
            skip_space();
            if (m_at == m_end || *m_at != ':') return false;
            ++m_at;
            Json member;
            if (!value(member, depth)) return false;
            members.emplace_back(std::move(key), std::move(member));
            skip_space();
            if (m_at == m_end) return false;
            // This test consumes the byte; m_at[-1] then looks at the same byte again for the
            // comma.
            if (*m_at++ == '}') return true;
            if (m_at[-1] != ',') return false;
        }
    }

    bool array(Json& out, int depth) {
        if (depth > max_depth) return false;
        ++m_at;
        out = Json(Json::value_t::array);
        auto& elements = out.get_ref<Json::array_t&>();
        skip_space();
        if (m_at != m_end && *m_at == ']') {
            ++m_at;
            return true;
        }
        while (true) {
            // Tested before each element, so a full array may still close. [1,] fails below, where
            // a bracket stands in place of a value.
            if (elements.size() == max_members) return false;
            Json element;
            if (!value(element, depth)) return false;
            elements.push_back(std::move(element));
            skip_space();
            if (m_at == m_end) return false;
            if (*m_at++ == ']') return true;
            if (m_at[-1] != ',') return false;
        }
    }

    bool string(std::string& out) {
        // Steps over the opening quote, which both callers have already seen.
        ++m_at;
        const char* run = m_at;
        while (m_at != m_end) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                out.append(run, m_at);
                ++m_at;
                return true;
            }
            if (c == '\\') {
                out.append(run, m_at);
                if (++m_at == m_end) return false;
                switch (*m_at) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    default: return false;
                }
                // The next run starts after the escape letter, so the backslash pair itself is not
                // copied.
                run = ++m_at;
                continue;
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++m_at;
                continue;
            }
            // Only well-formed UTF-8, as the library's lexer takes it.
            const auto sequence =
                util::text::decode_utf8(std::string_view(m_at, static_cast<std::size_t>(m_end - m_at)), 0);
            if (!sequence.valid) return false;
            // The sequence stays in the current run and is copied with it later.
            m_at += sequence.length;
        }
        return false;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // As the library reads numbers: a whole number as an unsigned or, with a
    // sign, a signed integer when it fits, anything else as a double.
    bool number(Json& out) {
        // value() has made sure that a byte is there. A byte that starts no other kind of value
        // also comes here and fails at the digit test.
        const char* start = m_at;
        if (*m_at == '-') ++m_at;
        if (m_at == m_end || !digit(*m_at)) return false;
        // A leading zero stands alone: in 01 the cursor stops before the 1, which the caller then
        // finds as a stray byte.
        if (*m_at == '0') {
            ++m_at;
        } else {
            while (m_at != m_end && digit(*m_at)) ++m_at;
        }
        bool whole = true;
        if (m_at != m_end && *m_at == '.') {
            whole = false;
            if (++m_at == m_end || !digit(*m_at)) return false;
            while (m_at != m_end && digit(*m_at)) ++m_at;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            whole = false;
            if (++m_at != m_end && (*m_at == '+' || *m_at == '-')) ++m_at;
            if (m_at == m_end || !digit(*m_at)) return false;
            while (m_at != m_end && digit(*m_at)) ++m_at;
        }
        // An integer that does not fit falls through to the double below: 18446744073709551616 is
        // one past the unsigned range. -0 takes the signed branch and becomes integer 0.
        if (whole) {
            if (*start == '-') {
                std::int64_t v = 0;
                if (auto r = std::from_chars(start, m_at, v); r.ec == std::errc() && r.ptr == m_at) {
                    out = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (auto r = std::from_chars(start, m_at, v); r.ec == std::errc() && r.ptr == m_at) {
                    out = v;
                    return true;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(start, m_at, d);
        // std::from_chars reports both 1e400 and 1e-400 as out of range, so neither is rounded
        // here.
        if (r.ec != std::errc() || r.ptr != m_at || !std::isfinite(d)) return false;
        out = d;
        return true;
    }

    const char* m_at;
    const char* m_end;
};

}  // namespace

std::optional<Json> parse_database_json(std::string_view text) { return DatabaseJsonReader(text).read(); }

std::string stable_json_string(const Json& value) {
    std::string out;
    out.reserve(128);
    CanonicalTextSink sink(out);
    // Drops any half-written text, so the answer is the same as for a JSON null.
    if (!canonical_write(sink, value)) return "null";
    return out;
}

// Repeats the object case of canonical_write for the top level, where the length of out is needed
// around each value; both must go on producing the same bytes. Spans without a match are not
// touched, so they must come in with found false.
bool stable_json_string_with_spans(const Json& value, std::string& out, std::span<CanonicalMemberSpan> spans) {
    out.clear();
    CanonicalTextSink sink(out);
    if (!value.is_object()) return canonical_write(sink, value);
    const SortedMembers members(value);
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        if (!canonical_write_string(sink, key)) return false;
        out += ':';
        // Taken after the colon: in {"a":12,"b":3} the value of a has offset 5 and size 2, that of
        // b offset 12 and size 1.
        const std::size_t offset = out.size();
        if (!canonical_write(sink, *member)) return false;
        for (auto& span : spans) {
            if (span.name == key) span = CanonicalMemberSpan{span.name, offset, out.size() - offset, true};
        }
    }
    out += '}';
    return true;
}

std::string canonical_json_hash(const Json& value) {
    if (auto hash = json_digest_hex(&value, {})) return *hash;
    // Restarted over "null", as the text form answers for a value it cannot write.
    if (auto hash = json_digest_hex(nullptr, "null")) return *hash;
    return std::string(null_text_hash);
}

std::string canonical_text_hash(std::string_view canonical_text) {
    // The bytes are hashed as they stand, with no check of their form; a stray space gives another
    // hash.
    if (auto hash = json_digest_hex(nullptr, canonical_text)) return *hash;
    return std::string(null_text_hash);
}

// A missing field, another type and a value that is no object share one error. An empty string is
// accepted, whereas nullable_string treats it as nothing.
Result<std::string> string_field(const Json& object, std::string_view name) {
    if (object.is_object()) {
        auto it = object.find(name);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return fail("missing or invalid string field {}", name);
}

std::optional<std::string> nullable_string(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_truthy_bool(const Json* value) {
    if (value == nullptr) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (!value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    return text == "t" || text == "T" || text == "true" || text == "TRUE";
}

std::vector<std::string> text_array(const Json* value) {
    std::vector<std::string> out;
    if (value == nullptr) return out;
    if (value->is_string()) {
        std::string_view text = value->get_ref<const std::string&>();
        while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
        std::size_t start = 0;
        // In a,,b the pieces are a, an empty one that is skipped, and b; start then becomes 5,
        // past the size of 4, and the loop ends. An empty text takes one turn and adds nothing.
        while (start <= text.size()) {
            auto comma = text.find(',', start);
            if (comma == std::string_view::npos) comma = text.size();
            if (comma > start) out.emplace_back(text.substr(start, comma - start));
            start = comma + 1;
        }
        return out;
    }
    if (value->is_array()) {
        for (const auto& element : *value) {
            if (element.is_string()) out.push_back(element.get<std::string>());
        }
    }
    return out;
}

// The first bad row ends the call with its error and no partial list. Otherwise order and repeats
// are kept, so ids[i] belongs to rows[i].
Result<std::vector<std::string>> row_ids(const std::vector<Json>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) {
        if (!row.is_object()) return fail("restored sync row must be an object");
        ids.push_back(BC_TRY(string_field(row, "id")));
    }
    return ids;
}

// Undoes one layer only: a string holding 5 becomes the number 5, while plain words that are not
// JSON text are an error.
Result<Json> json_or_parse(const Json& value) {
    if (!value.is_string()) return value;
    return json::parse(value.get_ref<const std::string&>()).context("failed to parse stored JSON");
}

}  // namespace bc::plugins::db::sync
