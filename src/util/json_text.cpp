/*
 * Builds compact JSON text by appending to one string, with no tree in between. Strings go through
 * append_string, which escapes them and replaces malformed UTF-8. Each scalar call of the writer
 * runs before_value, appends its bytes, then runs after_value; containers do the same, split
 * between open and close, with a stack of open kinds in between. A misplaced call only sets
 * m_broken and the chain goes on, so m_out may hold malformed text until finish refuses it.
 */
#include "util/json_text.hpp"

#include <charconv>
#include <cmath>

namespace bc {

JsonText JsonText::from_tree(const Json& value) { return JsonText(json::dump(value)); }

Result<Json> JsonText::tree() const { return json::parse(m_text); }

namespace json {

namespace {

constexpr std::string_view text_replacement = "\xEF\xBF\xBD";

bool text_continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at the start of `rest`
// (`rest` starts with a byte >= 0x80), or, negated, how many bytes of it
// were a valid beginning before it broke off: those are replaced by one
// U+FFFD and the byte that broke it is read again, as the tree serialiser
// does. A byte that cannot start a sequence counts as -1.
int text_sequence(const unsigned char* rest, std::size_t size) {
    // The lead byte fixes the length and, for four leads, narrows the second byte: E0 and F0 would
    // otherwise allow overlong forms, ED surrogates, and F4 code points above U+10FFFF. C0, C1 and
    // F5 to FF start nothing.
    const unsigned char lead = rest[0];
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    // With E2 82 followed by 'A', byte 1 fits and byte 2 does not, so the result is -2: one
    // replacement, then 'A' is read as itself. ED A0 80 breaks at byte 1 and gives -1, and the two
    // bytes left are then rejected singly, making three replacements.
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= size ||
            !text_continuation(rest[i], i == 1 ? low : 0x80, i == 1 ? high : 0xBF)) {
            return -i;
        }
    }
    return length;
}

void append_control(std::string& out, unsigned char c) {
    switch (c) {
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    out.push_back('"');
    std::size_t plain = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const int length = text_sequence(bytes + i, size - i);
            // A well-formed sequence stays in the pending run and is copied later with its
            // neighbours, unescaped.
            if (length > 0) {
                i += static_cast<std::size_t>(length);
                continue;
            }
            out.append(text.data() + plain, i - plain);
            out += text_replacement;
            i += static_cast<std::size_t>(-length);
            plain = i;
            continue;
        }
        // The run before the byte must go out first, then its escape; plain then moves past the
        // byte so that it is not copied a second time.
        out.append(text.data() + plain, i - plain);
        append_control(out, c);
        plain = ++i;
    }
    out.append(text.data() + plain, size - plain);
    out.push_back('"');
}

}  // namespace json

void TextWriter::before_value() {
    if (m_done) {
        m_broken = true;
        return;
    }
    if (m_open.empty()) return;
    // In an object the comma was already written by key(), so here only the key is checked and
    // used up.
    if (m_open.back() == Open::Object) {
        if (!m_after_key) m_broken = true;
        m_after_key = false;
        return;
    }
    if (m_need_comma) m_out.push_back(',');
}

void TextWriter::close(Open kind, char bracket) {
    // A pending key also refuses the close, since {"a":} is not JSON.
    if (m_open.empty() || m_open.back() != kind || m_after_key) {
        m_broken = true;
        return;
    }
    m_open.pop_back();
    m_out.push_back(bracket);
    after_value();
}

void TextWriter::open(Open kind, char bracket) {
    before_value();
    m_open.push_back(kind);
    m_out.push_back(bracket);
    // One flag serves all levels: a new container starts without a comma, and closing it sets the
    // flag again because the parent now has an element.
    m_need_comma = false;
}

TextWriter& TextWriter::begin_object() {
    open(Open::Object, '{');
    return *this;
}

TextWriter& TextWriter::end_object() {
    close(Open::Object, '}');
    return *this;
}

TextWriter& TextWriter::begin_array() {
    open(Open::Array, '[');
    return *this;
}

TextWriter& TextWriter::end_array() {
    close(Open::Array, ']');
    return *this;
}

TextWriter& TextWriter::key(std::string_view name) {
    if (m_open.empty() || m_open.back() != Open::Object || m_after_key) {
        m_broken = true;
        return *this;
    }
    if (m_need_comma) m_out.push_back(',');
    json::append_string(m_out, name);
    m_out.push_back(':');
    m_after_key = true;
    return *this;
}

void TextWriter::after_value() {
    m_need_comma = true;
    if (m_open.empty()) m_done = true;
}

TextWriter& TextWriter::string(std::string_view text) {
    before_value();
    json::append_string(m_out, text);
    after_value();
    return *this;
}

template <class Integer>
TextWriter& TextWriter::integer(Integer value) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    before_value();
    m_out.append(digits, end);
    after_value();
    return *this;
}

TextWriter& TextWriter::number(std::uint64_t value) { return integer(value); }

TextWriter& TextWriter::number(std::int64_t value) { return integer(value); }

// nlohmann's own float writer, the one its dump calls: the same bytes
// without a tree, a serializer and a string for each number.
TextWriter& TextWriter::real(double value) {
    // This must come before before_value, because null() makes that call itself; a second one
    // would find the key already used and mark the writer broken.
    if (!std::isfinite(value)) return null();
    char digits[64];
    char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    before_value();
    m_out.append(digits, end);
    after_value();
    return *this;
}

TextWriter& TextWriter::boolean(bool value) {
    before_value();
    m_out += value ? "true" : "false";
    after_value();
    return *this;
}

TextWriter& TextWriter::null() {
    before_value();
    m_out += "null";
    after_value();
    return *this;
}

TextWriter& TextWriter::value(const JsonText& text) {
    before_value();
    m_out += text.str();
    after_value();
    return *this;
}

Result<JsonText> TextWriter::finish() && {
    // A broken writer is reported first, even when containers are also open.
    if (m_broken || !m_done || !m_open.empty()) {
        return fail("the JSON text writer was left with {}", m_broken ? "a call out of order" : "an unfinished value");
    }
    return JsonText(std::move(m_out));
}

}  // namespace bc
