/*
 * Turns allow and deny values into compiled path patterns and tests paths against them.
 * PathScope::make replaces a leading variable with its folder and hands folder and remainder to
 * PathGlob::make, which stores lower-cased components; a folder reached through a link yields a
 * second pattern for its target. PathGlob::matches runs those components against a path's names,
 * using star_glob_matches inside a single name. PathScope::admit derives a path's lexical and
 * canonical forms and needs both to pass PathScope::matches.
 */
#include "platform/shell/paths/path_scope.hpp"

#include <utility>

#include "platform/shell/paths/canonical.hpp"
#include "util/text.hpp"

namespace bc::platform::shell::paths {
namespace {

// Folds A to Z only and ignores the locale, so the bytes of multi-byte characters pass through
// unchanged.
char scope_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string scope_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = scope_lower(c);
    return out;
}

// "." and ".." count as dot names too, which keeps "*" and "**" from passing over them.
bool scope_is_dot_name(std::string_view name) { return !name.empty() && name.front() == '.'; }

// `pattern` is lowered; "*" matches any run within the name.
bool scope_name_matches(std::string_view pattern, std::string_view name) {
    return star_glob_matches(pattern, name, GlobCase::AsciiInsensitive);
}

std::string scope_shown(std::string_view text) { return util::text::to_valid_utf8(text); }

}  // namespace

bool star_glob_matches(std::string_view pattern, std::string_view text, GlobCase letters) {
    // Greedy with one back-track point, the last "*": never recursive and
    // close to linear, whatever a page sends.
    const auto same = [letters](char p, char t) {
        return p == (letters == GlobCase::AsciiInsensitive ? scope_lower(t) : t);
    };
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        // The star is tested before the plain comparison, so it stays a wildcard even where the
        // text itself holds a "*".
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && same(pattern[p], text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more byte and tries again. For "b*d" on "bxd" the star
            // sits at 1 with resume 1; "d" fails on "x", resume becomes 2, and "d" then matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Result<PathGlob> PathGlob::make(std::string_view folder, std::string_view glob) {
    PathGlob out;
    const auto whole = [&] { return scope_shown(std::string(folder) + std::string(glob)); };
    if (folder.empty()) {
        const bool any_depth_first = glob == "**" || glob.starts_with("**/");
        if (!any_depth_first && !glob.starts_with('/')) return fail("path pattern is not absolute: {}", whole());
    } else if (!folder.starts_with('/')) {
        return fail("path pattern is not absolute: {}", whole());
    }
    for (const auto part : path_components(folder)) {
        out.m_components.push_back(Component{Kind::Literal, scope_lowered(part)});
    }
    for (const auto part : path_components(glob)) {
        // Refused rather than stored, since as a literal it would be compared with a name instead
        // of climbing.
        if (part == "." || part == "..") return fail("path pattern has a \".\" or \"..\" component: {}", whole());
        const Kind kind = part == "**"                               ? Kind::AnyDepth
                          : part.find('*') != std::string_view::npos ? Kind::Wildcard
                                                                     : Kind::Literal;
        out.m_components.push_back(Component{kind, scope_lowered(part)});
    }
    if (out.m_components.size() > max_pattern_components) {
        return fail("path pattern has more than {} components", max_pattern_components);
    }
    return out;
}

bool PathGlob::matches(std::string_view path) const {
    const auto names = path_components(path);
    const std::size_t count = names.size();
    // tail[j]: the components after the current one match names[j..].
    std::vector<char> tail(count + 1, 0);
    std::vector<char> here(count + 1, 0);
    tail[count] = 1;
    for (auto it = m_components.rbegin(); it != m_components.rend(); ++it) {
        if (it->kind == Kind::AnyDepth) {
            here[count] = tail[count];
            for (std::size_t j = count; j-- > 0;) {
                // Either "**" stops here and the later components take over, or it swallows this
                // name and goes on from j + 1. That entry belongs to the same row, hence the
                // downward loop. For a final "**" on "/a/b/.c/d" the chain breaks at ".c", so
                // positions 1 and 2 stay 0.
                here[j] = tail[j] || (!scope_is_dot_name(names[j]) && here[j + 1]);
            }
        } else {
            // A component for one name cannot match when no names are left; the entry must be
            // cleared because the swap leaves an older row in `here`.
            here[count] = 0;
            for (std::size_t j = 0; j < count; ++j) {
                const std::string_view name = names[j];
                bool ok = false;
                if (it->kind == Kind::Literal) {
                    ok = name.size() == it->text.size();
                    for (std::size_t k = 0; ok && k < name.size(); ++k) ok = scope_lower(name[k]) == it->text[k];
                } else {
                    // A leading dot must be written out.
                    ok = !(scope_is_dot_name(name) && it->text.front() != '.') && scope_name_matches(it->text, name);
                }
                here[j] = ok && tail[j + 1];
            }
        }
        std::swap(tail, here);
    }
    return tail[0] != 0;
}

Result<PathScope> PathScope::make(std::span<const std::string> allow, std::span<const std::string> deny,
                                  const FolderQuery& folders) {
    const std::vector<std::string_view> allow_views(allow.begin(), allow.end());
    const std::vector<std::string_view> deny_views(deny.begin(), deny.end());
    return make(std::span<const std::string_view>(allow_views), std::span<const std::string_view>(deny_views), folders);
}

Result<PathScope> PathScope::make(std::span<const std::string_view> allow, std::span<const std::string_view> deny,
                                  const FolderQuery& folders) {
    if (allow.size() + deny.size() > max_scope_values) {
        return fail("path scope has more than {} values", max_scope_values);
    }
    PathScope scope;
    // Adds the value's globs to `out`; false when its folder does not resolve.
    const auto add = [&](std::string_view value, std::vector<PathGlob>& out) -> Result<bool> {
        const auto failed = [&](const Failure& cause) {
            return fail("path scope value {}: {}", scope_shown(value), cause.to_string());
        };
        if (!value.starts_with('$')) {
            auto glob = PathGlob::make({}, value);
            if (!glob) return failed(glob.error());
            out.push_back(std::move(*glob));
            return true;
        }
        const std::size_t slash = value.find('/');
        const std::string_view name = value.substr(0, slash);
        const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : value.substr(slash);
        const auto variable = path_variable(name);
        if (!variable) return failed(Failure(fmt::format("unknown path variable {}", scope_shown(name))));
        auto folder = variable_folder(*variable, folders);
        if (!folder) return false;
        if (!folder->is_absolute()) return false;
        auto lexical = lexical_path(folder->native());
        if (!lexical) return false;
        auto glob = PathGlob::make(lexical->native(), rest);
        if (!glob) return failed(glob.error());
        out.push_back(std::move(*glob));
        // When the canonical form cannot be had or is the same, the lexical pattern stands alone.
        if (auto canonical = canonical_path(lexical->native()); canonical && *canonical != *lexical) {
            auto real = PathGlob::make(canonical->native(), rest);
            if (!real) return failed(real.error());
            out.push_back(std::move(*real));
        }
        return true;
    };
    for (const auto& value : deny) {
        const bool resolved = BC_TRY(add(value, scope.m_deny));
        if (!resolved) {
            return fail("path scope value {}: the folder of {} is not known", scope_shown(value),
                        scope_shown(value.substr(0, value.find('/'))));
        }
    }
    for (const auto& value : allow) BC_TRY(add(value, scope.m_allow));
    return scope;
}

bool PathScope::matches(std::string_view absolute_path) const {
    for (const auto& glob : m_deny) {
        if (glob.matches(absolute_path)) return false;
    }
    for (const auto& glob : m_allow) {
        if (glob.matches(absolute_path)) return true;
    }
    return false;
}

Result<AdmittedPath> PathScope::admit(std::string_view path) const {
    const auto forbidden = [&] { return fail("forbidden path: {}", scope_shown(path)); };
    auto lexical = lexical_path(path);
    if (!lexical || !matches(lexical->native())) return forbidden();
    // Takes the path as given, not the lexical form, where ".." is already folded away by name. If
    // docs/keys links to .ssh/keys, docs/keys/../id reads docs/id lexically but leads to .ssh/id
    // on disk.
    auto canonical = canonical_path(path);
    if (!canonical || !matches(canonical->native())) return forbidden();
    return AdmittedPath{std::move(*lexical), std::move(*canonical)};
}

}  // namespace bc::platform::shell::paths
