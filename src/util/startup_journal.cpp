/*
 * Appends names to one process-wide list in call order and hands out copies of it, with every
 * access under the same mutex.
 */
#include "util/startup_journal.hpp"

#include <mutex>

namespace bc::startup_journal {
namespace {

// A function-local static is built on first use, so recording works even during static
// initialisation elsewhere.
std::mutex& journal_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& journal_entries() {
    static std::vector<std::string> entries;
    return entries;
}

}  // namespace

void record(std::string_view name) {
    std::lock_guard lock(journal_mutex());
    journal_entries().emplace_back(name);
}

std::vector<std::string> snapshot() {
    std::lock_guard lock(journal_mutex());
    return journal_entries();
}

void clear() {
    std::lock_guard lock(journal_mutex());
    journal_entries().clear();
}

}  // namespace bc::startup_journal
