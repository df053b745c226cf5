/*
 * Finds the description of a file's kind from its extension, asking the platform as seldom as it
 * can. The free functions query and query_in reduce their argument to an extension key and give
 * query_key a callable that makes the path only when the shared map has no answer. query_key then
 * asks GIO, or the replacement set through testing::reset, with the map's lock released, and
 * stores what it learns. ListingTypes stands in front of this with a small list that needs no lock
 * and also remembers extensions without a description.
 */
#include "plugins/files/file_metadata/system_type.hpp"

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>

#include "util/lower_case.hpp"
#include "util/text.hpp"

namespace bc::plugins::files::file_metadata::system_type {

namespace {

struct SystemTypeCache {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> by_key;
    std::function<std::optional<std::string>(std::string_view)> answer;
};

SystemTypeCache& system_types() {
    static SystemTypeCache* const cache = new SystemTypeCache();  // lives until exit
    return *cache;
}

std::atomic<std::size_t> g_platform_questions{0};

bool system_type_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

namespace {

// The extension's own bytes, before decoding and lower-casing.
std::optional<std::string_view> raw_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    // The folder part goes first, so a dot in a folder's name is not taken for an extension:
    // "/a.d/notes" has none, "/a.d/x.tar.gz" gives "gz".
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string> extension_key(std::string_view path) {
    const auto raw = raw_extension(path);
    if (!raw) return std::nullopt;
    return util::text::to_lower_utf8(util::text::to_valid_utf8(*raw));
}

std::optional<std::string> query_system_file_type(std::string_view path) {
    // GIO takes a C string, which an embedded NUL would end early, so the guess would be made from
    // a shortened name.
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string c_path(path);
    // Only the name is asked, so GIO would call types it confirms from the
    // content (text/html, application/json) uncertain; the name's type is
    // still the answer. An unknown name is octet-stream.
    gchar* type = g_content_type_guess(c_path.c_str(), nullptr, 0, nullptr);
    if (type == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (std::string_view(type) != "application/octet-stream") {
        if (gchar* description = g_content_type_get_description(type)) {
            if (!system_type_blank(description)) out = std::string(description);
            g_free(description);
        }
    }
    // GIO hands over both strings to the caller; each is freed once its text has been compared or
    // copied.
    g_free(type);
    return out;
}

namespace {

// The cached answer for `key`, else the platform's for the path that
// `make_path` gives.
template <class MakePath>
std::optional<std::string> query_key(std::string key, const MakePath& make_path) {
    SystemTypeCache& cache = system_types();
    std::function<std::optional<std::string>(std::string_view)> answer;
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.by_key.find(key); it != cache.by_key.end()) return it->second;
        // Copied out so that the call runs without the lock: a slow platform answer then does not
        // hold up lookups of other extensions.
        answer = cache.answer;
    }
    g_platform_questions.fetch_add(1, std::memory_order_relaxed);
    const std::string path = make_path();
    auto described = answer ? answer(path) : query_system_file_type(path);
    // Only descriptions are kept: a type the platform does not know yet is
    // asked again, so that it is seen once the platform learns it.
    if (!described) return std::nullopt;
    // Two threads that miss the same key may both ask; the later answer replaces the earlier one.
    std::lock_guard lock(cache.mutex);
    cache.by_key.insert_or_assign(std::move(key), *described);
    return described;
}

}  // namespace

std::optional<std::string> query(std::string_view path) {
    auto key = extension_key(path);
    if (!key) return std::nullopt;
    return query_key(std::move(*key), [&] { return std::string(path); });
}

std::optional<std::string> query_in(std::string_view folder, std::string_view name) {
    auto key = extension_key(name);
    if (!key) return std::nullopt;
    // query_key runs this before it returns, so capturing the views by reference is enough.
    return query_key(std::move(*key), [&] {
        std::string path(folder);
        if (!path.empty() && path.back() != '/') path.push_back('/');
        path += name;
        return path;
    });
}

std::optional<std::string> ListingTypes::query_in(std::string_view folder, std::string_view name) {
    const auto raw = raw_extension(name);
    if (!raw) return std::nullopt;
    // The bound check covers the empty list. Bytes are compared as they are, so "JPG" and "jpg"
    // take two places here but share one key behind.
    if (m_last < m_seen.size() && m_seen[m_last].extension == *raw) return m_seen[m_last].answer;
    for (std::size_t i = 0; i < m_seen.size(); ++i) {
        if (m_seen[i].extension == *raw) {
            m_last = i;
            return m_seen[i].answer;
        }
    }
    // The qualified name picks the free function; unqualified, the member would call itself.
    auto answer = system_type::query_in(folder, name);
    // Once the list is full, further extensions go to the shared cache each time.
    if (m_seen.size() < max_seen) {
        m_last = m_seen.size();
        m_seen.push_back(Seen{std::string(*raw), answer});
    }
    return answer;
}

namespace testing {

void reset(std::function<std::optional<std::string>(std::string_view)> answer) {
    SystemTypeCache& cache = system_types();
    std::lock_guard lock(cache.mutex);
    cache.by_key.clear();
    cache.answer = std::move(answer);
    g_platform_questions.store(0);
}

std::size_t platform_questions() { return g_platform_questions.load(); }

}  // namespace testing

}  // namespace bc::plugins::files::file_metadata::system_type
