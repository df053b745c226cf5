#pragma once

// For tests: SEARCH_INDEX_HEAP set for one scope, so that the index pass
// runs (or does not), and restored afterwards. Set it before searches run.

#include <cstdlib>
#include <optional>
#include <string>

namespace bc::plugins::files::search::testing {

// Sets SEARCH_INDEX_HEAP for one test (null: unset) and restores it.
class ScopedIndexHeap {
public:
    explicit ScopedIndexHeap(const char* value) {
        if (const char* old = std::getenv("SEARCH_INDEX_HEAP")) m_old = old;
        if (value) {
            ::setenv("SEARCH_INDEX_HEAP", value, 1);
        } else {
            ::unsetenv("SEARCH_INDEX_HEAP");
        }
    }
    ~ScopedIndexHeap() {
        if (m_old) {
            ::setenv("SEARCH_INDEX_HEAP", m_old->c_str(), 1);
        } else {
            ::unsetenv("SEARCH_INDEX_HEAP");
        }
    }
    ScopedIndexHeap(const ScopedIndexHeap&) = delete;
    ScopedIndexHeap& operator=(const ScopedIndexHeap&) = delete;

private:
    std::optional<std::string> m_old;
};

}  // namespace bc::plugins::files::search::testing
