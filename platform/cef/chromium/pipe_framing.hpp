#pragma once

// The DevTools pipe's framing: JSON texts, each ended by one NUL byte.
// Everything Chromium writes is bounded here before it is used: at most
// k_max_message_bytes per message, nesting at most k_max_message_depth.
// Pure; a framer is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::chromium {

inline constexpr std::size_t k_max_message_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t k_max_message_depth = 64;

// One message cut from the stream.
struct PipeFrame {
    // The message without its NUL; of one longer than the limit, only its
    // first k_frame_head_bytes and last k_frame_tail_bytes, which hold its id
    // and session as Chromium writes them.
    std::string text;
    std::optional<std::size_t> over_limit;  // the limit it went past
    friend bool operator==(const PipeFrame&, const PipeFrame&) = default;
};
inline constexpr std::size_t k_frame_head_bytes = 64;
inline constexpr std::size_t k_frame_tail_bytes = 256;

// Splits the byte stream into messages. A NUL never occurs inside a JSON text
// (it would be escaped), so a message longer than the limit is skipped to its
// NUL without being held, and the stream stays in step after it.
class PipeFramer {
public:
    explicit PipeFramer(std::size_t max_bytes = k_max_message_bytes) : m_max_bytes(max_bytes) {}

    // Takes the next bytes and appends each message they complete to `out`.
    void feed(std::string_view bytes, std::vector<PipeFrame>& out);

    // Bytes of an incomplete message held so far.
    std::size_t pending() const { return m_buffer.size() + m_tail.size(); }

private:
    void keep_tail(std::string_view bytes);

    std::size_t m_max_bytes;
    std::string m_buffer;  // the message so far, or the head of one over the limit
    std::string m_tail;    // the latest bytes of one over the limit
    bool m_over = false;
};

// What a message too deep to build still tells, from its text: its id when it
// starts with {"id":N (as Chromium writes replies), its session when it ends
// with "sessionId":"..."} (as Chromium writes them).
struct MessageEnvelope {
    std::optional<std::int64_t> id;
    std::string session_id;
};
MessageEnvelope scan_message_envelope(std::string_view text);

// One message read from Chromium. Nothing Chromium writes, whatever a page
// put into it, costs the profile its process: a page can make Chromium write
// values nested far deeper than the limit (Runtime.evaluate with returnByValue
// answers up to several hundred levels), and texts with lone UTF-16
// surrogates (Chromium writes them as \ud800 escapes, which strict JSON
// refuses). Lone surrogates, and ill-formed UTF-8 inside a text, are read as
// U+FFFD; a valid pair is its code point. A message still not readable, or
// well-formed but too deep, costs only itself (and its command an error).
struct PipeMessage {
    enum class Kind {
        Read,        // `value` holds the message, a JSON object
        TooDeep,     // valid JSON nested deeper than k_max_message_depth
        Unreadable,  // not JSON, or not an object: `why` says which
    };
    Kind kind = Kind::Read;
    Json value;                // the message when read; null otherwise
    std::string why;           // of an unreadable message
    MessageEnvelope envelope;  // of a message not read
};

// Reads one message from Chromium; never fails. An unreadable message's `why`:
// "a DevTools message that is not JSON: {parser text}",
// "a DevTools message that is not a JSON object", or, for a frame over the
// limit, "a DevTools message longer than {limit} bytes".
PipeMessage read_pipe_message(std::string_view text);
PipeMessage read_pipe_message(const PipeFrame& frame);

// The picture of a screencast frame kept as the text Chromium wrote: the
// message's text and where the picture's base64 lies in it.
struct PipePicture {
    std::string text;
    std::size_t at = 0;
    std::size_t size = 0;
    std::string_view data() const { return std::string_view(text).substr(at, size); }
};
struct PictureMessage {
    Json value;  // the message, its "params" "data" read as ""
    PipePicture picture;
};
// Reads a Page.screencastFrame event as Chromium writes it (beginning
// {"method":"Page.screencastFrame","params":{"data":") without reading its
// picture: the rest of the message (a few hundred bytes) is read as
// read_pipe_message reads any, and the picture stays text. On success the
// text moves into the answer's picture. Nothing (and `text` left as it is)
// for any other message, for a "data" with an escape, or for a rest that
// is not read; such a message is read whole as any other.
std::optional<PictureMessage> read_picture_message(std::string& text);

// Parses one message: a JSON object nested at most k_max_message_depth deep.
// Failures: "a DevTools message nested deeper than 64 levels",
// "a DevTools message that is not JSON: {parser text}",
// "a DevTools message that is not a JSON object".
Result<Json> parse_pipe_message(std::string_view text);

}  // namespace bc::platform::cef::chromium
