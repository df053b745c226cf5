#include "plugins/window/attach_registry.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>

namespace bc::plugins::window::attach_registry {
namespace {

struct AttachRegistry {
    std::shared_mutex mutex;
    std::map<std::string, AttachedWindow, std::less<>> entries;
};

AttachRegistry& attach_registry_instance() {
    static AttachRegistry registry;
    return registry;
}

// Handed out outside the registry's lock; raise orders start at 1.
std::atomic<std::uint64_t> g_next_raise_order{1};

}  // namespace

std::expected<std::optional<std::string>, Cycle> register_attach(std::string_view child, std::string_view parent,
                                                                 std::int32_t layer) {
    auto& r = attach_registry_instance();
    std::unique_lock lock(r.mutex);
    // The registry never holds a cycle, so the walk ends; the visited set
    // keeps it finite even if one got in.
    std::set<std::string_view> visited;
    for (std::string_view candidate = parent;;) {
        if (candidate == child) return std::unexpected(Cycle{});
        if (!visited.insert(candidate).second) return std::unexpected(Cycle{});
        const auto it = r.entries.find(candidate);
        if (it == r.entries.end()) break;
        candidate = it->second.parent;
    }
    std::optional<std::string> previous;
    std::uint64_t raise_order = 0;
    if (const auto it = r.entries.find(child); it != r.entries.end()) {
        raise_order = it->second.raise_order;
        if (it->second.parent != parent) previous = std::move(it->second.parent);
        it->second = AttachedWindow{std::string(parent), raise_order, layer};
    } else {
        r.entries.emplace(std::string(child), AttachedWindow{std::string(parent), raise_order, layer});
    }
    return previous;
}

std::vector<std::string> children_sorted(std::string_view parent) {
    auto& r = attach_registry_instance();
    std::vector<std::tuple<std::int32_t, std::uint64_t, std::string>> found;
    {
        std::shared_lock lock(r.mutex);
        for (const auto& [label, e] : r.entries) {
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

std::optional<std::string> mark_raised(std::string_view child) {
    const std::uint64_t order = g_next_raise_order.fetch_add(1);
    auto& r = attach_registry_instance();
    std::unique_lock lock(r.mutex);
    const auto it = r.entries.find(child);
    if (it == r.entries.end()) return std::nullopt;
    it->second.raise_order = order;
    return it->second.parent;
}

void unregister_attach(std::string_view child) {
    auto& r = attach_registry_instance();
    std::unique_lock lock(r.mutex);
    if (const auto it = r.entries.find(child); it != r.entries.end()) r.entries.erase(it);
}

std::optional<AttachedWindow> entry(std::string_view child) {
    auto& r = attach_registry_instance();
    std::shared_lock lock(r.mutex);
    const auto it = r.entries.find(child);
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

std::size_t size() {
    auto& r = attach_registry_instance();
    std::shared_lock lock(r.mutex);
    return r.entries.size();
}

namespace testing {

void reset() {
    auto& r = attach_registry_instance();
    std::unique_lock lock(r.mutex);
    r.entries.clear();
    g_next_raise_order.store(1);
}

}  // namespace testing

}  // namespace bc::plugins::window::attach_registry
