#pragma once

#include <filesystem>
#include <string>

namespace bc::plugins::agent::tools::page_extraction {

// The path's last component as text (invalid UTF-8 replaced), or "page.html"
// when it has none ("/", "..", ""). Trailing separators and "." do not count.
std::string artifact_name(const std::filesystem::path& path);

}  // namespace bc::plugins::agent::tools::page_extraction
