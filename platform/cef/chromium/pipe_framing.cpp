/*
 * Cuts a byte stream at its NUL bytes into frames, and turns a frame's text into a JSON object or
 * a verdict on why it was not read. PipeFramer carries an unfinished message between calls of
 * feed; past the limit it keeps a head and a tail until the NUL resets it. A finished frame goes
 * to read_pipe_message, which reads strictly first and reads a refused text once more with its
 * broken characters replaced. read_picture_message sends a screencast event without its picture
 * through that same reader. For a message not read, id and session are scanned from the raw text.
 */
#include "platform/cef/chromium/pipe_framing.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::chromium {

void PipeFramer::feed(std::string_view bytes, std::vector<PipeFrame>& out) {
    while (!bytes.empty()) {
        const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
        std::size_t take = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes.data()) : bytes.size();
        const std::string_view part = bytes.substr(0, take);
        // The NUL is not counted, and a message of exactly m_max_bytes is kept whole: with a limit
        // of 1000 and 998 bytes held, a part of 2 still fits and a part of 3 starts the skipping.
        if (!m_over && m_buffer.size() + take > m_max_bytes) {
            // From here on only the head and the latest bytes are kept.
            m_over = true;
            // The tail is taken before m_buffer is cut, since bytes already held belong to it when
            // part is short.
            keep_tail(m_buffer);
            keep_tail(part);
            // With 8 bytes held, room is 56 and the head is filled from part; with 64 or more
            // held, room is 0 and m_buffer is just cut.
            const std::size_t room = k_frame_head_bytes - std::min(m_buffer.size(), k_frame_head_bytes);
            m_buffer.resize(k_frame_head_bytes - room);
            m_buffer.shrink_to_fit();
            m_buffer.append(part.substr(0, room));
        } else if (m_over) {
            keep_tail(part);
        } else {
            m_buffer.append(part);
        }
        if (!nul) break;
        if (m_over) {
            std::string_view tail(m_tail);
            // keep_tail lets m_tail grow to twice this size, so the exact cut is made here.
            if (tail.size() > k_frame_tail_bytes) tail.remove_prefix(tail.size() - k_frame_tail_bytes);
            out.push_back(PipeFrame{m_buffer.append(tail), m_max_bytes});
        } else {
            out.push_back(PipeFrame{std::move(m_buffer), std::nullopt});
        }
        // Clearing also gives m_buffer a known state after the move above. A NUL right after
        // another yields an empty frame.
        m_buffer.clear();
        m_tail.clear();
        m_over = false;
        bytes.remove_prefix(take + 1);
    }
}

void PipeFramer::keep_tail(std::string_view bytes) {
    if (bytes.size() >= k_frame_tail_bytes) {
        m_tail.assign(bytes.substr(bytes.size() - k_frame_tail_bytes));
        return;
    }
    m_tail.append(bytes);
    // Trimmed now and then, so keeping costs a copy per k_frame_tail_bytes read.
    if (m_tail.size() > 2 * k_frame_tail_bytes) m_tail.erase(0, m_tail.size() - k_frame_tail_bytes);
}

// Stricter than read_pipe_message: nothing is repaired, so a lone surrogate escape is a failure,
// and a text that fails the depth check is reported as too deep even if it is also broken.
Result<Json> parse_pipe_message(std::string_view text) {
    // Checked before parsing, so no deep value is ever built.
    if (!json::json_depth_within(text, k_max_message_depth)) {
        return fail("a DevTools message nested deeper than {} levels", k_max_message_depth);
    }
    auto parsed = json::parse(text);
    if (!parsed) return fail("a DevTools message that is not JSON: {}", parsed.error().to_string());
    if (!parsed->is_object()) return fail("a DevTools message that is not a JSON object");
    return std::move(*parsed);
}

// Works without parsing, so it serves broken, too deep and cut messages alike. The longest session
// accepted takes 13 + 128 + 2 = 143 bytes with its key and ending, which fits in the tail of an
// over-limit frame.
MessageEnvelope scan_message_envelope(std::string_view text) {
    MessageEnvelope out;
    constexpr std::string_view head = "{\"id\":";
    if (text.starts_with(head)) {
        std::int64_t id = 0;
        const char* begin = text.data() + head.size();
        auto [end, err] = std::from_chars(begin, text.data() + text.size(), id);
        // The number must be followed by a comma or a brace: 7.5 stops at the dot, and a text cut
        // right after its digits has no end, so neither gives an id. A value beyond 64 bits fails
        // in from_chars.
        if (err == std::errc() && end != begin && end < text.data() + text.size() && (*end == ',' || *end == '}')) {
            out.id = id;
        }
    }
    constexpr std::string_view key = "\"sessionId\":\"";
    if (text.ends_with("\"}")) {
        std::string_view body = text.substr(0, text.size() - 2);
        // The session must run to the end of body: if another member follows the last key, its
        // quotes and comma land in session and the hex check refuses it.
        auto at = body.rfind(key);
        if (at != std::string_view::npos) {
            std::string_view session = body.substr(at + key.size());
            // Session ids are hex; anything else is not the envelope.
            bool plain = !session.empty() && session.size() <= 128;
            for (char c : session)
                plain = plain && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
            if (plain) out.session_id = std::string(session);
        }
    }
    return out;
}

namespace {

// Shifts the digits in from the top: d83d goes 0xD, 0xD8, 0xD83, 0xD83D. Too few characters or a
// non-hex one gives nothing.
std::optional<char32_t> framing_hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<char32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<char32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<char32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

bool framing_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool framing_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The text with every lone surrogate escape written as \ufffd and every
// ill-formed UTF-8 sequence as U+FFFD (one per sequence, by the shared
// decoder); nothing when there was neither. Everything else stays as it was,
// so text that is broken in other ways stays broken. No string tracking is
// needed: outside a string a backslash or a byte past ASCII is an error either
// way.
std::optional<std::string> framing_replace_lone_surrogates(std::string_view text) {
    std::string out;
    // End of the input already carried over to out; still 0 after the loop means nothing was
    // replaced.
    std::size_t copied = 0;
    auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
        if (out.empty()) out.reserve(text.size() + 16);
        out.append(text.substr(copied, at - copied));
        out.append(with);
        copied = at + length;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            if (i + 1 >= text.size() || text[i + 1] != 'u') {
                i += 2;  // a two-byte escape (or a broken one the parser refuses)
                continue;
            }
            const auto unit = framing_hex4(text, i + 2);
            if (!unit) {
                i += 2;
                continue;
            }
            if (framing_high_surrogate(*unit)) {
                const bool paired = i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                                    framing_hex4(text, i + 8).transform(framing_low_surrogate).value_or(false);
                if (paired) {
                    i += 12;
                    continue;
                }
                replace(i, 6, "\\ufffd");
            } else if (framing_low_surrogate(*unit)) {
                replace(i, 6, "\\ufffd");
            }
            i += 6;
        } else if (byte >= 0x80) {
            const util::text::Utf8Sequence sequence = util::text::decode_utf8(text, i);
            if (!sequence.valid) replace(i, sequence.length, "\xEF\xBF\xBD");
            // The loop relies on decode_utf8 giving a length of at least 1, or i would not
            // advance.
            i += sequence.length;
        } else {
            ++i;
        }
    }
    if (copied == 0) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

PipeMessage framing_unreadable(std::string_view text, std::string why) {
    return PipeMessage{PipeMessage::Kind::Unreadable, nullptr, std::move(why), scan_message_envelope(text)};
}

// Judges `text` but takes the envelope from `original`, which differs from it on the second read.
// A message that was read gets an empty envelope, its id being in the value.
PipeMessage framing_read(std::string_view text, std::string_view original) {
    auto not_json = [&](std::string_view parser_text) {
        return framing_unreadable(original, fmt::format("a DevTools message that is not JSON: {}", parser_text));
    };
    if (json::json_depth_within(text, k_max_message_depth)) {
        auto parsed = json::parse(text);
        if (!parsed) return not_json(parsed.error().to_string());
        if (!parsed->is_object()) return framing_unreadable(original, "a DevTools message that is not a JSON object");
        return PipeMessage{PipeMessage::Kind::Read, std::move(*parsed), {}, {}};
    }
    // accept() checks the syntax without building anything, at any depth.
    if (!Json::accept(text)) {
        auto parsed = json::parse(text);
        return not_json(parsed ? std::string("invalid") : parsed.error().to_string());
    }
    if (text.front() != '{') return framing_unreadable(original, "a DevTools message that is not a JSON object");
    return PipeMessage{PipeMessage::Kind::TooDeep, nullptr, {}, scan_message_envelope(original)};
}

}  // namespace

// An over-limit frame is a head and a tail joined without their middle, so it is not parsed.
PipeMessage read_pipe_message(const PipeFrame& frame) {
    if (!frame.over_limit) return read_pipe_message(frame.text);
    return framing_unreadable(frame.text, fmt::format("a DevTools message longer than {} bytes", *frame.over_limit));
}

std::optional<PictureMessage> read_picture_message(std::string& text) {
    constexpr std::string_view head = R"({"method":"Page.screencastFrame","params":{"data":")";
    if (!text.starts_with(head)) return std::nullopt;
    // For the data "/9j/4A==" at is 51 and end is 59, and rest leaves out those 8 bytes. Both
    // quotes stay, so the value reads as an empty string.
    const std::size_t at = head.size();
    const std::size_t end = text.find('"', at);
    if (end == std::string::npos) return std::nullopt;
    // Base64 needs no escape; a text with one is read the ordinary way.
    if (std::string_view(text).substr(at, end - at).find('\\') != std::string_view::npos) return std::nullopt;
    std::string rest;
    rest.reserve(text.size() - (end - at));
    rest.append(text, 0, at);
    rest.append(text, end);
    PipeMessage read = read_pipe_message(rest);
    if (read.kind != PipeMessage::Kind::Read) return std::nullopt;
    // The move comes after the last return of nothing, which keeps `text` intact on those. The
    // picture is held as offsets because a view into a string may not survive its move.
    return PictureMessage{std::move(read.value), PipePicture{std::move(text), at, end - at}};
}

// The second verdict replaces the first, so `why` then describes the repaired text. A repaired
// message may also turn out too deep, which its lone surrogate had hidden from the first read.
PipeMessage read_pipe_message(std::string_view text) {
    PipeMessage read = framing_read(text, text);
    if (read.kind != PipeMessage::Kind::Unreadable) return read;
    // Rare, so well-formed messages pay nothing for it: only a message the
    // strict reader refused is looked at again.
    auto repaired = framing_replace_lone_surrogates(text);
    if (!repaired) return read;
    return framing_read(*repaired, text);
}

}  // namespace bc::platform::cef::chromium
