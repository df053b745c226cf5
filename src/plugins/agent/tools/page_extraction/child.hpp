#pragma once

// The extractor runs in a child process of its own, started with fork+exec
// of our own executable in the role "--bc-role=page-extract": libxml2 cannot
// be interrupted inside a call, and some pages keep it busy for many seconds
// or take much memory. The child reads {address, HTML} from descriptor 0 and
// writes its answer to descriptor 1; nothing else is open in it. It runs with
// 10 s of processor time, 2 GiB of address space (not under the sanitizers),
// no core file, and dies with its parent. The parent kills it 10 s after its
// start and always reaps it.
//
// At most max(2, online processors) children run at once in the process.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/agent/tools/page_extraction/article.hpp"

namespace bc::plugins::agent::tools::page_extraction {

// The executable's first argument that selects the child's role.
inline constexpr std::string_view child_role_argument = "--bc-role=page-extract";
// Larger sources are refused before any child starts.
inline constexpr std::size_t max_source_bytes = 32u << 20;

// The child's whole life: reads the request, extracts, answers. Returns the
// process's exit code.
int child_main();

// Runs the extraction in a child; blocks the calling thread (the blocking
// pool's) until the child has answered and been reaped. An error names what
// happened to the child (its signal, the deadline, a short answer).
std::expected<ParseResult, std::string> parse_in_child(std::string_view html, std::optional<std::string_view> address);

namespace testing {

// Runs `program` with the role argument followed by `arguments` instead of
// this executable. An empty path goes back to /proc/self/exe.
void set_child_program(std::filesystem::path program, std::vector<std::string> arguments = {});
// The wall time a child is given (10 s by default).
void set_child_deadline(std::chrono::milliseconds deadline);
// The most children that ran at the same time since the last reset.
std::size_t peak_children();
void reset_peak_children();
// The process-wide number of children that may run at once.
std::size_t child_slots();

}  // namespace testing
}  // namespace bc::plugins::agent::tools::page_extraction
