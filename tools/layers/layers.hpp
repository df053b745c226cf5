#pragma once

// The check that keeps the folder graph a DAG: every `#include "..."` of the
// checked folders stays inside what CMake gives its library.
//
// The libraries are read from the CMakeLists.txt files under the checked
// folders. A folder with a `bc_module(NAME n DEPS ... TEST_DEPS ...)` is the
// library bc_n; it owns its files and those of subfolders without a
// declaration of their own. A file listed by an `add_executable(t ...)` (or a
// file of the folder, when the sources are a variable such as `${src}`, with
// the variable standing for the file's stem) belongs to that executable.
// `target_link_libraries(t ...)` adds to the dependencies of t (for a
// library's test program bc_n_tests, to its TEST_DEPS).
//
// A file may include files of its own folder, of its own library, and of the
// libraries its library declares, transitively: bc_module links DEPS PUBLIC,
// so that is what the compiler is given. Test code (a file whose name has a
// `_`-separated part "test" or "testing": foo_test.cpp, testing_server.hpp)
// may also include what TEST_DEPS give. Includes are resolved as the compiler
// does: beside the file, then under src/, then under the root; an include
// that resolves to no file of the tree (a generated or system header) is not
// checked. The declared DEPS (not TEST_DEPS) must form no cycle, neither among
// the libraries nor among the folders they connect: top folders (src/lib,
// src/util, ...), and one level deeper the plugin folders and platform
// components (src/plugins/db, platform/cef/chromium). A folder split into
// libraries must still not be used by a folder it uses.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util/failure.hpp"

namespace bc::layers {

struct Report {
    // "file:line: ..." for each include outside the dependencies, by file and
    // line, then "cycle in the declared DEPS: a -> b -> a" for each cycle of
    // libraries and "cycle between folders: ... (the DEPS that make it, each
    // with the first include that uses it: "bc_a -> bc_b at src/a/a.cpp:3")".
    std::vector<std::string> findings;
    std::size_t files = 0;
    std::size_t libraries = 0;
};

// Checks the files under `folders` (relative to `root`). Fails only when a
// file cannot be read or a declaration cannot be parsed.
Result<Report> check(const std::filesystem::path& root, const std::vector<std::string>& folders);

// The program's output: the findings and a closing line.
std::string render(const Report& report);

}  // namespace bc::layers
