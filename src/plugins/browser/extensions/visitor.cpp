/*
 * Turns each visited extension into a record and moves it into the shared list; a null one adds
 * nothing.
 */
#include "plugins/browser/extensions/visitor.hpp"

namespace bc::plugins::browser::extensions::visitor {

bool CollectVisitor::visit(const platform::cef::RefPtr<platform::cef::Extension>& extension) {
    if (!extension) return true;
    // Taken before the lock, so the mutex is held only for the append.
    auto info = types::snapshot_ext(extension);
    std::lock_guard lock(m_list->mutex);
    m_list->records.push_back(std::move(info));
    return true;
}

}  // namespace bc::plugins::browser::extensions::visitor
