#include "lib/monitoring/redaction.hpp"

#include <array>

namespace bc::monitoring {
namespace {

char redaction_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool redaction_starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (redaction_lower(text[at + i]) != prefix[i]) return false;
    }
    return true;
}

bool redaction_is_word(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool redaction_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters of a bearer token (RFC 6750 b64token).
bool redaction_is_token_char(char c) {
    return redaction_is_word(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool redaction_ends_unquoted_value(char c) {
    static constexpr std::string_view stops = "&,;)]}\"'<>";
    return redaction_is_space(c) || stops.find(c) != std::string_view::npos;
}

bool redaction_ends_url(char c) {
    static constexpr std::string_view stops = "\"'<>`";
    return redaction_is_space(c) || stops.find(c) != std::string_view::npos;
}

// Rule 1.
std::string redaction_bearer(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool word_start = i == 0 || !redaction_is_word(text[i - 1]);
        if (word_start && redaction_starts_with_nocase(text, i, "bearer")) {
            std::size_t j = i + 6;
            std::size_t k = j;
            while (k < text.size() && redaction_is_space(text[k]) && text[k] != '\n') ++k;
            std::size_t end = k;
            while (end < text.size() && redaction_is_token_char(text[end])) ++end;
            if (k > j && end > k) {
                out.append(text.substr(i, k - i));
                out.append(redacted_text);
                i = end;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Rule 2 for one URL (from its scheme to its end).
void redaction_url(std::string_view url, std::string& out) {
    const auto authority_start = url.find("://") + 3;
    std::size_t authority_end = authority_start;
    while (authority_end < url.size() && url[authority_end] != '/' && url[authority_end] != '?' &&
           url[authority_end] != '#') {
        ++authority_end;
    }
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    out.append(url.substr(0, authority_start));
    const auto at = authority.rfind('@');
    const auto colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
        out.append(authority.substr(0, colon + 1));
        out.append(redacted_text);
        out.append(authority.substr(at));
    } else {
        out.append(authority);
    }
    std::string_view rest = url.substr(authority_end);
    const auto query = rest.find('?');
    const auto fragment = rest.find('#');
    const auto cut = std::min(query, fragment);
    out.append(rest.substr(0, cut));
    if (query != std::string_view::npos && query < fragment) {
        out.append("?");
        out.append(redacted_text);
    }
    if (fragment != std::string_view::npos) {
        out.append("#");
        out.append(redacted_text);
    }
}

std::string redaction_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool word_start = i == 0 || !redaction_is_word(text[i - 1]);
        std::size_t scheme = 0;
        if (word_start && redaction_starts_with_nocase(text, i, "https://")) {
            scheme = 8;
        } else if (word_start && redaction_starts_with_nocase(text, i, "http://")) {
            scheme = 7;
        }
        if (scheme == 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        std::size_t end = i + scheme;
        while (end < text.size() && !redaction_ends_url(text[end])) ++end;
        redaction_url(text.substr(i, end - i), out);
        i = end;
    }
    return out;
}

bool redaction_secret_key(std::string_view key) {
    static constexpr std::array<std::string_view, 4> words{"password", "passwd", "secret", "token"};
    for (std::size_t i = 0; i < key.size(); ++i) {
        for (const auto word : words) {
            if (redaction_starts_with_nocase(key, i, word)) return true;
        }
    }
    return false;
}

// Rule 3.
std::string redaction_pairs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!redaction_is_word(text[i]) || (i > 0 && redaction_is_word(text[i - 1]))) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        std::size_t key_end = i;
        while (key_end < text.size() && (redaction_is_word(text[key_end]) || text[key_end] == '.')) ++key_end;
        out.append(text.substr(i, key_end - i));
        const std::string_view key = text.substr(i, key_end - i);
        i = key_end;
        if (!redaction_secret_key(key)) continue;
        // A closing quote of a quoted key, spaces, the separator, spaces.
        std::size_t j = key_end;
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j >= text.size() || (text[j] != '=' && text[j] != ':')) continue;
        ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j >= text.size() || text.substr(j).starts_with(redacted_text)) continue;
        if (text[j] == '"' || text[j] == '\'') {
            const char quote = text[j];
            std::size_t end = j + 1;
            while (end < text.size() && text[end] != quote) {
                if (text[end] == '\\' && end + 1 < text.size()) ++end;
                ++end;
            }
            if (end >= text.size()) {
                // An unterminated quote: redact to the end.
                out.append(text.substr(key_end, j + 1 - key_end));
                out.append(redacted_text);
                i = text.size();
                continue;
            }
            out.append(text.substr(key_end, j + 1 - key_end));
            out.append(redacted_text);
            out.push_back(quote);
            i = end + 1;
            continue;
        }
        std::size_t end = j;
        while (end < text.size() && !redaction_ends_unquoted_value(text[end])) ++end;
        if (end == j) continue;
        out.append(text.substr(key_end, j - key_end));
        out.append(redacted_text);
        i = end;
    }
    return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) { return redaction_pairs(redaction_urls(redaction_bearer(text))); }

void redact_json_strings(Json& value) {
    if (value.is_string()) {
        value = redact_secrets(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (member.is_string() && redaction_secret_key(key)) {
                member = std::string(redacted_text);
            } else {
                redact_json_strings(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) redact_json_strings(element);
    }
}

}  // namespace bc::monitoring
