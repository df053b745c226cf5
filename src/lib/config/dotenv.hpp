#pragma once

// Loading a `.env` file into the process environment at start-up.
//
// Only the `.env` of the given folder (by default the working folder) is read;
// parent folders are never searched, so a file planted higher up the tree
// cannot inject settings. A variable that is already set keeps its value.
// Every failure is ignored by the caller; the report says what happened.
//
// Thread: changes the process environment, so it must run before other
// threads exist (start-up, step 3a).
//
// Format, line by line:
//   KEY=VALUE            unquoted: trimmed; " #" starts a comment
//   export KEY=VALUE     the word export is optional
//   KEY='VALUE'          literal, may span lines
//   KEY="VALUE"          escapes \n \r \t \" \\ \$ \' decoded, may span lines
//   # comment, blank lines
// Keys are [A-Za-z_][A-Za-z0-9_.]*. No variable substitution: "$" is literal.
// A malformed line (no "=", a bad key, an unterminated quote, text after a
// closing quote, a NUL, invalid UTF-8) ends the loading there: the lines
// before it are applied, it and all after it are not.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::config {

struct DotenvEntry {
    std::string key;
    std::string value;
    std::size_t line = 0;  // 1-based line where the entry begins

    friend bool operator==(const DotenvEntry&, const DotenvEntry&) = default;
};

struct DotenvParse {
    std::vector<DotenvEntry> entries;           // in file order, up to a malformed line
    std::optional<std::size_t> malformed_line;  // 1-based, when parsing stopped early
};

// Parses `.env` text. Pure; never fails (a fault is reported in the result).
DotenvParse parse_dotenv(std::string_view text);

enum class DotenvStatus {
    NoFile,      // no `.env` in the folder
    Unreadable,  // not a regular file, larger than 1 MiB, or reading failed
    Loaded,      // the whole file was applied
    Malformed,   // applied up to the malformed line
};

struct DotenvReport {
    DotenvStatus status = DotenvStatus::NoFile;
    std::size_t entries_read = 0;               // entries applied or kept as already set
    std::optional<std::size_t> malformed_line;  // 1-based, with Malformed
};

// Loads `folder/.env` into the process environment without overriding set
// variables.
DotenvReport load_dotenv(const std::filesystem::path& folder);

// Loads `.env` from the working folder.
DotenvReport load_dotenv();

}  // namespace bc::config
