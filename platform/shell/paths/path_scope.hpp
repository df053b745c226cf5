#pragma once

// The path scope of the file-system and opener plugins: glob values over
// whole paths, deny before allow.
//
// A value's first component may be a path variable ("$APPLOCALDATA", see
// app_folders.hpp), replaced by its folder, which then matches as written
// (a "*" in a folder's name is no wildcard). In the rest of the value "*"
// matches any run of characters within one name, and "**" written as a
// whole component matches any run of names across "/". ASCII letters match
// regardless of case, every other byte exactly. A wildcard never matches a
// name that begins with a dot (".." included): such a name matches only
// where the value writes its dot out, so "**" does not reach hidden files.
//
// A path is admitted only when both its lexical form and its canonical form
// (canonical.hpp) match no deny value and at least one allow value: a link
// in a plain folder that points into a hidden one is refused, and so is a
// ".." that climbs out of an admitted folder.
//
// A scope is immutable once made and may be shared between threads.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/paths/app_folders.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell::paths {

// Bounds on the values (they come from our own table, but are data).
inline constexpr std::size_t max_scope_values = 1024;
inline constexpr std::size_t max_pattern_components = 256;

// One value, resolved and split into components.
class PathGlob {
public:
    // `folder` (an absolute folder or empty) matches literally; `glob` is
    // appended to it ("" for the folder alone) or, with no folder, must begin
    // with "/" or with a "**" component. Fails with "path pattern is not
    // absolute: <value>" or "path pattern has more than 256 components".
    static Result<PathGlob> make(std::string_view folder, std::string_view glob);

    // `path` is an absolute path in lexical or canonical form.
    bool matches(std::string_view path) const;

private:
    enum class Kind { Literal, Wildcard, AnyDepth };
    struct Component {
        Kind kind;
        std::string text;
    };
    std::vector<Component> m_components;
};

enum class GlobCase {
    Sensitive,
    // The pattern is given in lower case; the text's ASCII letters are lowered.
    AsciiInsensitive,
};

// "*" matches any run of bytes (a "/" too: callers split names first when it
// must not), every other byte itself.
bool star_glob_matches(std::string_view pattern, std::string_view text, GlobCase letters);

// Both forms of an admitted path; operate on `canonical`.
struct AdmittedPath {
    std::filesystem::path lexical;
    std::filesystem::path canonical;
};

class PathScope {
public:
    PathScope() = default;

    // Resolves the values' variables through `folders`. An allow value whose
    // folder cannot be resolved (no home folder) admits nothing and is left
    // out; a deny value that cannot be resolved fails the scope, as does an
    // unknown "$" variable or a relative value. The folders themselves are
    // canonicalised too, so a data root reached through a link matches the
    // canonical form of the paths in it. Failure texts name the value:
    // "path scope value <value>: <cause>".
    static Result<PathScope> make(std::span<const std::string> allow, std::span<const std::string> deny,
                                  const FolderQuery& folders);
    // The same over views (a call's scope values).
    static Result<PathScope> make(std::span<const std::string_view> allow, std::span<const std::string_view> deny,
                                  const FolderQuery& folders);

    // The path's two forms when both are admitted; otherwise fails with
    // "forbidden path: <path>" (a NUL byte, a relative path or one over 4096
    // bytes included), and nothing on disk was touched but read.
    Result<AdmittedPath> admit(std::string_view path) const;

    // One form alone, deny first, then allow.
    bool matches(std::string_view absolute_path) const;

private:
    std::vector<PathGlob> m_allow;
    std::vector<PathGlob> m_deny;
};

}  // namespace bc::platform::shell::paths
