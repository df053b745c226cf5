#include "plugins/files/search/glob.hpp"

#include "util/failure.hpp"
#include "util/text.hpp"

namespace bc::plugins::files::search {

namespace {

// Brace expansion stops here: a pattern is typed by a person.
constexpr std::size_t glob_max_alternatives = 1024;

std::u32string glob_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(util::text::next_code_point(text, pos));
    return out;
}

// Expands the outermost braces of `pattern` into `out`, recursively. Escapes
// are kept as they are for the tokenizer.
std::expected<void, std::string> glob_expand(const std::u32string& pattern, std::vector<std::u32string>& out) {
    std::size_t open = std::u32string::npos;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char32_t c = pattern[i];
        if (c == U'\\') {
            ++i;
            continue;
        }
        if (in_class) {
            if (c == U']') in_class = false;
            continue;
        }
        if (c == U'[') {
            in_class = true;
            // "[]" and "[!]" take the "]" as a member.
            if (i + 1 < pattern.size() && (pattern[i + 1] == U'!' || pattern[i + 1] == U'^')) ++i;
            if (i + 1 < pattern.size() && pattern[i + 1] == U']') ++i;
            continue;
        }
        if (c == U'{') {
            open = i;
            break;
        }
    }
    if (open == std::u32string::npos) {
        if (out.size() >= glob_max_alternatives) return std::unexpected(std::string("too many alternatives"));
        out.push_back(pattern);
        return {};
    }
    std::vector<std::u32string> parts;
    std::u32string current;
    int depth = 0;
    std::size_t close = std::u32string::npos;
    for (std::size_t i = open + 1; i < pattern.size(); ++i) {
        const char32_t c = pattern[i];
        if (c == U'\\' && i + 1 < pattern.size()) {
            current.push_back(c);
            current.push_back(pattern[++i]);
            continue;
        }
        if (c == U'{') ++depth;
        if (c == U'}') {
            if (depth == 0) {
                close = i;
                break;
            }
            --depth;
        }
        if (c == U',' && depth == 0) {
            parts.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(c);
    }
    if (close == std::u32string::npos) return std::unexpected(std::string("unclosed alternatives"));
    parts.push_back(std::move(current));
    const std::u32string head = pattern.substr(0, open);
    const std::u32string tail = pattern.substr(close + 1);
    for (const auto& part : parts) {
        if (auto expanded = glob_expand(head + part + tail, out); !expanded) return expanded;
    }
    return {};
}

// "**" next to separators: "a/**/b" is "a/b" or "a/*/b"; a leading "**/"
// is "" or "*/"; elsewhere "**" is "*", since "*" crosses separators anyway.
void glob_double_stars(const std::u32string& pattern, std::vector<std::u32string>& out) {
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == U'\\') {
            ++i;
            continue;
        }
        if (pattern[i] != U'*' || pattern[i + 1] != U'*') continue;
        const bool slash_before = i == 0 || pattern[i - 1] == U'/';
        const bool slash_after = i + 2 < pattern.size() && pattern[i + 2] == U'/';
        if (slash_before && slash_after) {
            // Zero folders: drop "**/"; some folders: "*/".
            glob_double_stars(pattern.substr(0, i) + pattern.substr(i + 3), out);
            glob_double_stars(pattern.substr(0, i) + U"*/" + pattern.substr(i + 3), out);
            return;
        }
        glob_double_stars(pattern.substr(0, i) + U"*" + pattern.substr(i + 2), out);
        return;
    }
    out.push_back(pattern);
}

std::expected<std::vector<Glob::Token>, std::string> glob_tokens(const std::u32string& pattern) {
    using Kind = Glob::Token::Kind;
    std::vector<Glob::Token> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char32_t c = pattern[i];
        if (c == U'\\') {
            if (i + 1 >= pattern.size()) return std::unexpected(std::string("dangling escape"));
            tokens.push_back({Kind::Literal, pattern[++i], false, {}});
        } else if (c == U'*') {
            if (tokens.empty() || tokens.back().kind != Kind::Star) tokens.push_back({Kind::Star, 0, false, {}});
        } else if (c == U'?') {
            tokens.push_back({Kind::One, 0, false, {}});
        } else if (c == U'[') {
            Glob::Token token{Kind::Class, 0, false, {}};
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == U'!' || pattern[j] == U'^')) {
                token.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            for (; j < pattern.size(); ++j) {
                char32_t lo = pattern[j];
                if (lo == U']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                if (lo == U'\\' && j + 1 < pattern.size()) lo = pattern[++j];
                char32_t hi = lo;
                if (j + 2 < pattern.size() && pattern[j + 1] == U'-' && pattern[j + 2] != U']') {
                    hi = pattern[j + 2];
                    if (hi == U'\\' && j + 3 < pattern.size()) {
                        hi = pattern[j + 3];
                        ++j;
                    }
                    j += 2;
                }
                token.ranges.emplace_back(lo, hi);
            }
            if (!closed) return std::unexpected(std::string("unclosed character class"));
            i = j;
            tokens.push_back(std::move(token));
        } else {
            tokens.push_back({Kind::Literal, c, false, {}});
        }
    }
    return tokens;
}

bool glob_token_matches(const Glob::Token& token, char32_t c) {
    switch (token.kind) {
        case Glob::Token::Kind::Literal: return token.c == c;
        case Glob::Token::Kind::One: return true;
        case Glob::Token::Kind::Class: {
            bool in = false;
            for (const auto& [lo, hi] : token.ranges) {
                if (c >= lo && c <= hi) {
                    in = true;
                    break;
                }
            }
            return in != token.negated;
        }
        case Glob::Token::Kind::Star: return true;
    }
    return false;
}

// The classic wildcard match: on a mismatch, go back to the last star and
// let it take one more character.
bool glob_match_tokens(const std::vector<Glob::Token>& tokens, std::u32string_view text) {
    std::size_t t = 0;
    std::size_t s = 0;
    std::size_t star = std::string::npos;
    std::size_t star_s = 0;
    while (s < text.size()) {
        if (t < tokens.size() && tokens[t].kind == Glob::Token::Kind::Star) {
            star = t++;
            star_s = s;
        } else if (t < tokens.size() && glob_token_matches(tokens[t], text[s])) {
            ++t;
            ++s;
        } else if (star != std::string::npos) {
            t = star + 1;
            s = ++star_s;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].kind == Glob::Token::Kind::Star) ++t;
    return t == tokens.size();
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
    std::vector<std::u32string> braced;
    if (auto expanded = glob_expand(glob_decode(pattern), braced); !expanded) {
        return std::unexpected(expanded.error());
    }
    std::vector<std::u32string> expanded;
    for (const auto& one : braced) glob_double_stars(one, expanded);
    if (expanded.size() > glob_max_alternatives) return std::unexpected(std::string("too many alternatives"));
    Glob glob;
    for (const auto& one : expanded) {
        auto tokens = BC_TRY(glob_tokens(one));
        glob.m_alternatives.push_back(std::move(tokens));
    }
    return glob;
}

bool Glob::matches(std::u32string_view path) const {
    for (const auto& tokens : m_alternatives) {
        if (glob_match_tokens(tokens, path)) return true;
    }
    return false;
}

bool GlobSet::matches(std::string_view path) const {
    if (m_globs.empty()) return false;
    const std::u32string decoded = glob_decode(path);
    for (const auto& glob : m_globs) {
        if (glob.matches(decoded)) return true;
    }
    return false;
}

}  // namespace bc::plugins::files::search
