#pragma once

// The filter patterns of a folder search: globs tested against an entry's
// full path. Case-sensitive; "*" and "?" also match "/"; "**" is any number
// of folders ("a/**/b" matches "a/b"); "[...]" classes with ranges and "!" or
// "^" negation; "{x,y}" alternatives (nested too); a backslash escapes the
// next character. Built once, then read-only: safe from any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bc::plugins::files::search {

class Glob {
public:
    // Fails with a message: "unclosed character class", "unclosed
    // alternatives", "dangling escape", "too many alternatives".
    static std::expected<Glob, std::string> compile(std::string_view pattern);

    bool matches(std::u32string_view path) const;

    struct Token {
        enum class Kind : unsigned char { Literal, Star, One, Class } kind;
        char32_t c = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

private:
    // One token list per brace alternative.
    std::vector<std::vector<Token>> m_alternatives;
};

class GlobSet {
public:
    void add(Glob glob) { m_globs.push_back(std::move(glob)); }
    bool empty() const { return m_globs.empty(); }
    bool matches(std::string_view path) const;

private:
    std::vector<Glob> m_globs;
};

}  // namespace bc::plugins::files::search
