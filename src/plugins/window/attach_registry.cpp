#include "plugins/window/attach_registry.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>

namespace bc::plugins::window::attach_registry {

std::expected<std::optional<std::string>, Cycle> AttachRegistry::register_attach(std::string_view child,
                                                                                 std::string_view parent,
                                                                                 std::int32_t layer) {
    std::unique_lock lock(m_mutex);
    // The registry never holds a cycle, so the walk ends; the visited set
    // keeps it finite even if one got in.
    std::set<std::string_view> visited;
    for (std::string_view candidate = parent;;) {
        if (candidate == child) return std::unexpected(Cycle{});
        if (!visited.insert(candidate).second) return std::unexpected(Cycle{});
        const auto it = m_entries.find(candidate);
        if (it == m_entries.end()) break;
        candidate = it->second.parent;
    }
    std::optional<std::string> previous;
    std::uint64_t raise_order = 0;
    if (const auto it = m_entries.find(child); it != m_entries.end()) {
        raise_order = it->second.raise_order;
        if (it->second.parent != parent) previous = std::move(it->second.parent);
        it->second = AttachedWindow{std::string(parent), raise_order, layer};
    } else {
        m_entries.emplace(std::string(child), AttachedWindow{std::string(parent), raise_order, layer});
    }
    return previous;
}

std::vector<std::string> AttachRegistry::children_sorted(std::string_view parent) const {
    std::vector<std::tuple<std::int32_t, std::uint64_t, std::string>> found;
    {
        std::shared_lock lock(m_mutex);
        for (const auto& [label, e] : m_entries) {
            if (e.parent == parent) found.emplace_back(e.layer, e.raise_order, label);
        }
    }
    // std::string compares as unsigned bytes (char_traits<char>), a prefix first.
    std::sort(found.begin(), found.end());
    std::vector<std::string> labels;
    labels.reserve(found.size());
    for (auto& t : found) labels.push_back(std::move(std::get<2>(t)));
    return labels;
}

std::optional<std::string> AttachRegistry::mark_raised(std::string_view child) {
    const std::uint64_t order = m_next_raise_order.fetch_add(1);
    std::unique_lock lock(m_mutex);
    const auto it = m_entries.find(child);
    if (it == m_entries.end()) return std::nullopt;
    it->second.raise_order = order;
    return it->second.parent;
}

void AttachRegistry::unregister_attach(std::string_view child) {
    std::unique_lock lock(m_mutex);
    if (const auto it = m_entries.find(child); it != m_entries.end()) m_entries.erase(it);
}

std::optional<AttachedWindow> AttachRegistry::entry(std::string_view child) const {
    std::shared_lock lock(m_mutex);
    const auto it = m_entries.find(child);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

std::size_t AttachRegistry::size() const {
    std::shared_lock lock(m_mutex);
    return m_entries.size();
}

}  // namespace bc::plugins::window::attach_registry
