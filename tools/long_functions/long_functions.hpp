#pragma once

// The check that keeps functions short: no function in the checked folders
// runs to 80 lines or more, from the first line of its signature to its
// closing brace, unless the list of accepted ones names it with a reason (a
// table of rows reads best whole).
//
// Functions are found by brace matching over the source with comments,
// string and character literals and preprocessor lines blanked out: a brace
// at namespace or class scope whose head has a parameter list (and is not a
// variable's initializer) opens a function; everything inside it, lambdas
// and local classes included, belongs to that function. A lambda given to a
// namespace-scope variable counts as a function of that variable's name.
// Test code is not checked: a file whose name has a `_`-separated part "test"
// or "testing" (foo_test.cpp, testing_server.hpp) and files under a folder
// named "testing".

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::long_functions {

inline constexpr std::size_t kLimit = 80;

struct Function {
    std::string name;  // as written, with the enclosing classes: "Store::apply"
    std::size_t line = 0;
    std::size_t lines = 0;
    friend bool operator==(const Function&, const Function&) = default;
};

// The functions of one source text of `limit` lines or more, in order. Fails
// when the braces do not match or nest too deep to be real code.
Result<std::vector<Function>> scan(std::string_view source, std::size_t limit = kLimit);

struct Accepted {
    std::string file;  // relative to the root, with '/'
    std::string name;
    std::string why;
    std::size_t line = 0;  // in the list
};

// The list of accepted long functions: one "<file> <name>  # <why>" a line;
// empty lines and lines starting with '#' are comments. An entry without its
// reason is an error.
Result<std::vector<Accepted>> parse_accepted(std::string_view text);

struct Report {
    // "file:line: name is N lines ..." for each long function not accepted,
    // then "list:line: ..." for each accepted entry that names no long
    // function any more, so the list never outlives what it excuses.
    std::vector<std::string> findings;
    // Every long function found, accepted or not, as "file:line name N".
    std::vector<std::string> long_ones;
    std::size_t files = 0;
    std::size_t accepted = 0;
};

// Checks the source files under `folders` (relative to `root`) against the
// accepted list read from `list`. Fails only when a file or the list cannot
// be read or parsed.
Result<Report> check(const std::filesystem::path& root, const std::vector<std::string>& folders,
                     const std::filesystem::path& list);

// The program's output: the findings and a closing line.
std::string render(const Report& report);

}  // namespace bc::long_functions
