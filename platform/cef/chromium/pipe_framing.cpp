#include "platform/cef/chromium/pipe_framing.hpp"

#include <charconv>
#include <cstring>

namespace bc::platform::cef::chromium {

Result<void> PipeFramer::feed(std::string_view bytes, std::vector<std::string>& out) {
    if (m_failed) return fail("the DevTools pipe already failed");
    while (!bytes.empty()) {
        const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
        std::size_t take = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes.data()) : bytes.size();
        if (m_buffer.size() + take > m_max_bytes) {
            m_failed = true;
            m_buffer.clear();
            return fail("a DevTools message longer than {} bytes", m_max_bytes);
        }
        m_buffer.append(bytes.data(), take);
        if (!nul) break;
        out.push_back(std::move(m_buffer));
        m_buffer.clear();
        bytes.remove_prefix(take + 1);
    }
    return {};
}

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

Result<Json> parse_pipe_message(std::string_view text) {
    // Checked before parsing, so no deep value is ever built.
    if (!json_depth_within(text, k_max_message_depth)) {
        return fail("a DevTools message nested deeper than {} levels", k_max_message_depth);
    }
    auto parsed = json::parse(text);
    if (!parsed) return fail("a DevTools message that is not JSON: {}", parsed.error().to_string());
    if (!parsed->is_object()) return fail("a DevTools message that is not a JSON object");
    return std::move(*parsed);
}

MessageEnvelope scan_message_envelope(std::string_view text) {
    MessageEnvelope out;
    constexpr std::string_view head = "{\"id\":";
    if (text.starts_with(head)) {
        std::int64_t id = 0;
        const char* begin = text.data() + head.size();
        auto [end, err] = std::from_chars(begin, text.data() + text.size(), id);
        if (err == std::errc() && end != begin && end < text.data() + text.size() && (*end == ',' || *end == '}')) {
            out.id = id;
        }
    }
    constexpr std::string_view key = "\"sessionId\":\"";
    if (text.ends_with("\"}")) {
        std::string_view body = text.substr(0, text.size() - 2);
        auto at = body.rfind(key);
        if (at != std::string_view::npos) {
            std::string_view session = body.substr(at + key.size());
            // Session ids are hex; anything else is not the envelope.
            bool plain = !session.empty() && session.size() <= 128;
            for (char c : session) plain = plain && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
            if (plain) out.session_id = std::string(session);
        }
    }
    return out;
}

Result<PipeMessage> read_pipe_message(std::string_view text) {
    if (json_depth_within(text, k_max_message_depth)) {
        auto parsed = json::parse(text);
        if (!parsed) return fail("a DevTools message that is not JSON: {}", parsed.error().to_string());
        if (!parsed->is_object()) return fail("a DevTools message that is not a JSON object");
        return PipeMessage{std::move(*parsed), false, {}};
    }
    // accept() checks the syntax without building anything, at any depth.
    if (!Json::accept(text)) {
        auto parsed = json::parse(text);
        return fail("a DevTools message that is not JSON: {}",
                    parsed ? std::string("invalid") : parsed.error().to_string());
    }
    if (text.front() != '{') return fail("a DevTools message that is not a JSON object");
    return PipeMessage{nullptr, true, scan_message_envelope(text)};
}

}  // namespace bc::platform::cef::chromium
