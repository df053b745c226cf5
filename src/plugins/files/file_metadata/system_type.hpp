#pragma once

// The description of a file's kind by its extension ("PDF document"), cached
// per lower-cased extension for the life of the process. Here the platform's
// answer is the shared-mime-info description of the type that GIO guesses
// from the name alone (the content is never read). Blocking only on the first
// question per extension; any thread.
//
// An extension the platform does not describe is not cached; one listing
// asks for it once (ListingTypes).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::plugins::files::file_metadata::system_type {

// The extension key of a path's last component: the lower-cased text after
// its last "."; nullopt for a name without one, or a dot name such as ".git"
// with no further dot. "notes." gives the empty key.
std::optional<std::string> extension_key(std::string_view path);

// The cached description for the path's extension, else the platform's
// (cached only when it gave one).
std::optional<std::string> query(std::string_view path);
// The same for the entry `name` of `folder`: a listing asks this for every
// entry, and the path is only made when the platform must be asked.
std::optional<std::string> query_in(std::string_view folder, std::string_view name);

// The answers one listing has had, by the extension's own bytes, so a folder
// of 10,000 files takes the shared cache's lock once per extension rather than
// once per file. A folder holds few extensions: a short list, the last one
// found tried first. Owned by one thread; at most `max_seen` are kept.
class ListingTypes {
public:
    static constexpr std::size_t max_seen = 32;

    // query_in, answered from the listing's own memory when it can be.
    std::optional<std::string> query_in(std::string_view folder, std::string_view name);

private:
    struct Seen {
        std::string extension;
        std::optional<std::string> answer;
    };
    std::vector<Seen> m_seen;
    std::size_t m_last = 0;
};

// The platform question behind query: nothing when the guess is uncertain,
// application/octet-stream, or has a blank description.
std::optional<std::string> query_system_file_type(std::string_view path);

namespace testing {
// Counts the platform questions (or replaces them when `answer` is set), and
// empties the cache.
void reset(std::function<std::optional<std::string>(std::string_view)> answer = {});
std::size_t platform_questions();
}  // namespace testing

}  // namespace bc::plugins::files::file_metadata::system_type
