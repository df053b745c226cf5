#include "plugins/browser/extensions/cache.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace bc::plugins::browser::extensions::cache {
namespace {

using Map = std::unordered_map<std::string, types::ExtensionInfo>;

struct Cache {
    std::mutex mutex;
    std::optional<Map> map;
};

Cache& CACHE() {
    static auto* cache = new Cache();  // lives for the process
    return *cache;
}

}  // namespace

std::optional<std::vector<types::ExtensionInfo>> get() {
    auto& cache = CACHE();
    std::lock_guard lock(cache.mutex);
    if (!cache.map) return std::nullopt;
    std::vector<types::ExtensionInfo> list;
    list.reserve(cache.map->size());
    for (const auto& [id, info] : *cache.map) list.push_back(info);
    return list;
}

void seed(std::vector<types::ExtensionInfo> list) {
    Map map;
    for (auto& info : list) {
        std::string id = info.id;
        map.insert_or_assign(std::move(id), std::move(info));
    }
    auto& cache = CACHE();
    std::lock_guard lock(cache.mutex);
    cache.map = std::move(map);
}

void upsert(types::ExtensionInfo info) {
    auto& cache = CACHE();
    std::lock_guard lock(cache.mutex);
    if (!cache.map) return;
    std::string id = info.id;
    cache.map->insert_or_assign(std::move(id), std::move(info));
}

void remove(std::string_view id) {
    auto& cache = CACHE();
    std::lock_guard lock(cache.mutex);
    if (cache.map) cache.map->erase(std::string(id));
}

namespace testing {
void reset() {
    auto& cache = CACHE();
    std::lock_guard lock(cache.mutex);
    cache.map.reset();
}
}  // namespace testing

}  // namespace bc::plugins::browser::extensions::cache
